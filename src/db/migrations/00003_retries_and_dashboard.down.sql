DROP INDEX drovane.completed_task_created_at_idx;
ALTER TABLE drovane.instance DROP COLUMN queues;
DROP INDEX drovane.failed_task_created_at_idx;
DROP INDEX drovane.failed_task_queue_created_at_idx;
ALTER TABLE drovane.failed_task DROP COLUMN retried_as;
