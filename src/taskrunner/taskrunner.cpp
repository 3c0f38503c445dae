#include "taskrunner/taskrunner.hpp"

#include "taskrunner/processrunner.hpp"

namespace drovane::taskrunner {

Result<std::unique_ptr<TaskRunner>> NewTaskRunnerFunc(std::string_view runner_type) {
  if (runner_type == "proc") return std::make_unique<ProcessTaskRunner>(CommandSpec{});
  return Fail("unknown task runner type");
}

}  // namespace drovane::taskrunner
