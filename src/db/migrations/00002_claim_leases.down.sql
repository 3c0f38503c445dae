DROP INDEX drovane.task_backoff_until_idx;
ALTER TABLE drovane.failed_task DROP COLUMN reason, DROP COLUMN exit_status;
DROP INDEX drovane.task_lease_until_idx;
ALTER TABLE drovane.task DROP COLUMN lease_until, DROP COLUMN claimed_by;
DROP TABLE drovane.instance;
