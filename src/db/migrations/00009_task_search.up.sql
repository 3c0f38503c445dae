-- Indexes behind the dashboard's task page and search: every failure row of
-- one task, a task found by its key in any queue, and the tasks of one queue
-- in one state, newest first.
CREATE INDEX failed_task_task_id_idx ON drovane.failed_task(task_id, id);
CREATE INDEX task_key_idx ON drovane.task(key) WHERE (key IS NOT NULL);
CREATE INDEX task_waiting_id_idx ON drovane.task(queue, task_id) WHERE (locked_by IS NULL);
CREATE INDEX task_delayed_id_idx ON drovane.task(queue, task_id) WHERE (locked_by IS NULL AND run_at > created_at);
CREATE INDEX task_running_id_idx ON drovane.task(queue, task_id) WHERE (locked_by IS NOT NULL);
