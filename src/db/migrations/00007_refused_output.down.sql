-- The refused output goes back into the log, after its marker line.
UPDATE drovane.failed_task
SET log = log || CASE WHEN log = '' OR right(log, 1) = E'\n' THEN '' ELSE E'\n' END
    || '--- standard output, not taken as a result (' || coalesce(output_error, '') || ') ---' || E'\n' || output
WHERE output IS NOT NULL;
ALTER TABLE drovane.failed_task
    DROP COLUMN output_error,
    DROP COLUMN output;
