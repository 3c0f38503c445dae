-- Claim order, cancels that cannot be lost, and the limits of what producers
-- may write: queue names, keys and run_at.

-- run_at is a finite time: an infinite one cannot be compared with the
-- worker's clock. Rows from before keep their meaning: '-infinity' (due
-- since ever) becomes the task's creation time, when it was due as well, and
-- 'infinity' (never due) the last second of the year 9999, which no worker
-- reaches either; neither runs earlier or later than it would have.
UPDATE drovane.task SET run_at = created_at WHERE run_at = '-infinity';
UPDATE drovane.task SET run_at = '9999-12-31 23:59:59+00' WHERE run_at = 'infinity';
ALTER TABLE drovane.task ADD CONSTRAINT task_run_at_finite CHECK (isfinite(run_at));

-- A waiting task whose cancel was requested (a release gave it back before
-- it was acted on) ends now, as cancel_task ends a waiting task.
WITH gone AS (
    DELETE FROM drovane.task WHERE cancel_requested AND locked_by IS NULL
    RETURNING task_id, queue, created_at, in_data, attempts
)
INSERT INTO drovane.failed_task(
    task_id, queue, task_created_at, node_id, in_data, log, attempts, exit_status, reason
)
SELECT task_id, queue, created_at, NULL, in_data, '', attempts, NULL, 'cancelled' FROM gone;

-- The claim takes, within a priority, the due task created first. Tasks due
-- from their creation on (run_at not after created_at: nearly all) and
-- delayed ones are walked apart, each in creation order, so that neither kind
-- makes the claim step over many tasks of the other; a delayed task carries
-- run_at in its key, so one that is not due yet is passed over in the index
-- alone.
DROP INDEX drovane.task_claim_idx;
CREATE INDEX task_claim_idx ON drovane.task(queue, priority DESC, created_at, task_id)
    WHERE (locked_by IS NULL AND run_at <= created_at);
CREATE INDEX task_claim_delayed_idx ON drovane.task(queue, priority DESC, created_at, task_id, run_at)
    WHERE (locked_by IS NULL AND run_at > created_at);
-- Whether a priority has a delayed task that is due (the claim walks its
-- delayed tasks only then), and the earliest run_at still to come, for the
-- worker's wake-up.
CREATE INDEX task_run_at_idx ON drovane.task(queue, priority DESC, run_at)
    WHERE (locked_by IS NULL AND run_at > created_at);

-- A key is at most 1024 bytes: an index entry has a size limit of its own,
-- and a producer is told this one instead. Only new keys are held to it.
CREATE FUNCTION drovane.refuse_long_key() RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    RAISE EXCEPTION 'task key is % bytes long; the most is 1024', octet_length(NEW.key)
        USING ERRCODE = 'check_violation';
END
$$;
CREATE TRIGGER task_key_size BEFORE INSERT OR UPDATE OF key ON drovane.task
    FOR EACH ROW WHEN (octet_length(NEW.key) > 1024) EXECUTE FUNCTION drovane.refuse_long_key();

-- A queue name is what its workers listen on: a notification channel's name,
-- 1 to 63 bytes, and not the channel of cancels.
CREATE FUNCTION drovane.check_queue_name(queue text) RETURNS void
LANGUAGE plpgsql
IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF queue IS NULL OR queue = '' THEN
        RAISE EXCEPTION 'queue name is required' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF octet_length(queue) > 63 THEN
        RAISE EXCEPTION 'queue name is % bytes long; the most is 63', octet_length(queue)
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF queue = 'drovane:cancel' THEN
        RAISE EXCEPTION 'queue name "drovane:cancel" is reserved for cancelling running tasks'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
END
$$;
REVOKE ALL ON FUNCTION drovane.check_queue_name(text) FROM PUBLIC;

-- A pause of a name that no worker can serve is no pause of a queue, and
-- resume_queue no longer takes such a name.
DELETE FROM drovane.paused_queue
WHERE queue = '' OR octet_length(queue) > 63 OR queue = 'drovane:cancel';

CREATE OR REPLACE FUNCTION drovane.add_task(
    queue text,
    data jsonb,
    run_at timestamp with time zone DEFAULT now(),
    priority integer DEFAULT 0,
    key text DEFAULT NULL
) RETURNS bigint
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
#variable_conflict use_column
DECLARE
    id bigint;
BEGIN
    PERFORM drovane.check_queue_name(add_task.queue);
    IF add_task.data IS NULL THEN
        RAISE EXCEPTION 'task data is required' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF NOT isfinite(add_task.run_at) THEN
        RAISE EXCEPTION 'run_at must be a finite time, not %', add_task.run_at
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF octet_length(add_task.key) > 1024 THEN
        RAISE EXCEPTION 'task key is % bytes long; the most is 1024', octet_length(add_task.key)
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    LOOP
        IF add_task.key IS NOT NULL THEN
            SELECT t.task_id INTO id FROM drovane.task t
            WHERE t.queue = add_task.queue AND t.key = add_task.key;
            IF FOUND THEN
                RETURN id;
            END IF;
        END IF;
        INSERT INTO drovane.task(queue, in_data, run_at, priority, key)
        VALUES (add_task.queue, add_task.data, coalesce(add_task.run_at, now()), coalesce(add_task.priority, 0),
                add_task.key)
        ON CONFLICT (queue, key) WHERE key IS NOT NULL DO NOTHING
        RETURNING task_id INTO id;
        IF id IS NOT NULL THEN
            PERFORM pg_notify(add_task.queue, '');
            RETURN id;
        END IF;
        -- Another transaction took the key meanwhile: find its task.
    END LOOP;
END
$$;

CREATE OR REPLACE FUNCTION drovane.pause_queue(queue text) RETURNS boolean
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
#variable_conflict use_column
BEGIN
    PERFORM drovane.check_queue_name(pause_queue.queue);
    INSERT INTO drovane.paused_queue(queue) VALUES (pause_queue.queue) ON CONFLICT (queue) DO NOTHING;
    RETURN FOUND;
END
$$;

CREATE OR REPLACE FUNCTION drovane.resume_queue(queue text) RETURNS boolean
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
#variable_conflict use_column
DECLARE
    was_paused boolean;
BEGIN
    PERFORM drovane.check_queue_name(resume_queue.queue);
    DELETE FROM drovane.paused_queue WHERE queue = resume_queue.queue;
    was_paused := FOUND;
    PERFORM pg_notify(resume_queue.queue, '');
    RETURN was_paused;
END
$$;
