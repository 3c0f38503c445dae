-- A failure row that `drovane retry` has enqueued again names the new task,
-- so that a second retry of the same task enqueues nothing more.
ALTER TABLE drovane.failed_task ADD COLUMN retried_as bigint;

-- The status read counts the failures of the last hour per queue, and the
-- dashboard lists the newest ones.
CREATE INDEX failed_task_queue_created_at_idx ON drovane.failed_task(queue, created_at);
CREATE INDEX failed_task_created_at_idx ON drovane.failed_task(created_at);

-- The queues that an instance serves, so that a queue with a worker on any
-- node shows in the status even while it has no tasks.
ALTER TABLE drovane.instance ADD COLUMN queues text[] NOT NULL DEFAULT '{}';

-- The dashboard's chart reads the completions of the last hour.
CREATE INDEX completed_task_created_at_idx ON drovane.completed_task(created_at);
