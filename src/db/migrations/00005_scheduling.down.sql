DROP FUNCTION drovane.resume_queue(text);
DROP FUNCTION drovane.pause_queue(text);
DROP FUNCTION drovane.cancel_task(bigint);
DROP FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text);
DROP TABLE drovane.schedule_tick;
DROP TABLE drovane.paused_queue;
DELETE FROM drovane.failed_task WHERE node_id IS NULL;
ALTER TABLE drovane.failed_task ALTER COLUMN node_id SET NOT NULL;
DROP INDEX drovane.task_queue_key_idx;
CREATE INDEX ON drovane.task(queue, created_at) WHERE (locked_by IS NULL);
DROP INDEX drovane.task_claim_idx;
ALTER TABLE drovane.task
    DROP COLUMN cancel_requested,
    DROP COLUMN key,
    DROP COLUMN priority,
    DROP COLUMN run_at;
