-- A failure row keeps the task's priority and key, so that a retry enqueues
-- the task as it was: with its priority, and held by its key against a second
-- task that a producer adds with the same key. Rows written before have
-- priority 0 and no key.
ALTER TABLE drovane.failed_task
    ADD COLUMN priority integer NOT NULL DEFAULT 0,
    ADD COLUMN key text;

CREATE OR REPLACE FUNCTION drovane.cancel_task(task_id bigint) RETURNS boolean
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
#variable_conflict use_column
DECLARE
    t drovane.task%ROWTYPE;
BEGIN
    SELECT * INTO t FROM drovane.task WHERE task_id = cancel_task.task_id FOR UPDATE;
    IF NOT FOUND THEN
        RETURN false;
    END IF;
    IF t.locked_by IS NULL THEN
        INSERT INTO drovane.failed_task(
            task_id, queue, task_created_at, node_id, in_data, log, attempts, exit_status, reason, priority, key
        ) VALUES (
            t.task_id, t.queue, t.created_at, NULL, t.in_data, '', t.attempts, NULL, 'cancelled', t.priority, t.key
        );
        DELETE FROM drovane.task WHERE task_id = t.task_id;
    ELSE
        UPDATE drovane.task SET cancel_requested = true WHERE task_id = t.task_id;
        PERFORM pg_notify('drovane:cancel', t.task_id::text);
    END IF;
    RETURN true;
END
$$;
