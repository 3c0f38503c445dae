ALTER TABLE drovane.task DROP COLUMN progress;
