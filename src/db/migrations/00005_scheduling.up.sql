-- Scheduling: tasks that wait for their time (run_at), run by priority, are
-- kept unique by a key per queue, or are cancelled; queues that are paused;
-- and the last tick that each recurring schedule has enqueued.
ALTER TABLE drovane.task
    ADD COLUMN run_at timestamp with time zone NOT NULL DEFAULT now(),
    ADD COLUMN priority integer NOT NULL DEFAULT 0,
    ADD COLUMN key text,
    ADD COLUMN cancel_requested boolean NOT NULL DEFAULT false;

-- The claim walks the waiting tasks of a queue by priority, highest first,
-- and within a priority by the time they are due.
CREATE INDEX task_claim_idx ON drovane.task(queue, priority DESC, run_at, task_id) WHERE (locked_by IS NULL);
DROP INDEX drovane.task_queue_created_at_idx;

-- A key names at most one task of its queue while that task waits or runs.
CREATE UNIQUE INDEX task_queue_key_idx ON drovane.task(queue, key) WHERE (key IS NOT NULL);

-- A waiting task that is cancelled never ran on any node.
ALTER TABLE drovane.failed_task ALTER COLUMN node_id DROP NOT NULL;

-- A queue with a row here is paused: no node claims its tasks.
CREATE TABLE drovane.paused_queue (
    queue text PRIMARY KEY,
    paused_at timestamp with time zone DEFAULT now() NOT NULL
);

-- The newest tick of each recurring schedule that has become a task.
CREATE TABLE drovane.schedule_tick (
    name text PRIMARY KEY,
    last_tick timestamp with time zone NOT NULL,
    updated_at timestamp with time zone DEFAULT now() NOT NULL
);

-- Adds a task and notifies its queue when the transaction commits; returns
-- its id. When a task of the queue with the same key still waits or runs,
-- returns that task's id and changes nothing.
CREATE FUNCTION drovane.add_task(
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
    IF add_task.queue IS NULL OR add_task.queue = '' THEN
        RAISE EXCEPTION 'queue name is required' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF add_task.data IS NULL THEN
        RAISE EXCEPTION 'task data is required' USING ERRCODE = 'invalid_parameter_value';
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

-- Cancels a task: a waiting one is removed with a failure row of reason
-- cancelled; a running one is marked and its node told on the channel
-- drovane:cancel, whose worker stops the command and writes that row.
-- False when no such task waits or runs.
CREATE FUNCTION drovane.cancel_task(task_id bigint) RETURNS boolean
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
            task_id, queue, task_created_at, node_id, in_data, log, attempts, exit_status, reason
        ) VALUES (
            t.task_id, t.queue, t.created_at, NULL, t.in_data, '', t.attempts, NULL, 'cancelled'
        );
        DELETE FROM drovane.task WHERE task_id = t.task_id;
    ELSE
        UPDATE drovane.task SET cancel_requested = true WHERE task_id = t.task_id;
        PERFORM pg_notify('drovane:cancel', t.task_id::text);
    END IF;
    RETURN true;
END
$$;

-- Pauses a queue; false when it was paused already.
CREATE FUNCTION drovane.pause_queue(queue text) RETURNS boolean
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
#variable_conflict use_column
BEGIN
    INSERT INTO drovane.paused_queue(queue) VALUES (pause_queue.queue) ON CONFLICT (queue) DO NOTHING;
    RETURN FOUND;
END
$$;

-- Resumes a queue and wakes its workers on every node; false when it was
-- not paused.
CREATE FUNCTION drovane.resume_queue(queue text) RETURNS boolean
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
#variable_conflict use_column
DECLARE
    was_paused boolean;
BEGIN
    DELETE FROM drovane.paused_queue WHERE queue = resume_queue.queue;
    was_paused := FOUND;
    PERFORM pg_notify(resume_queue.queue, '');
    RETURN was_paused;
END
$$;

-- Functions are executable by everyone unless revoked: these are for the
-- service's role, and for the roles an operator grants them to.
REVOKE ALL ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION drovane.cancel_task(bigint) FROM PUBLIC;
REVOKE ALL ON FUNCTION drovane.pause_queue(text) FROM PUBLIC;
REVOKE ALL ON FUNCTION drovane.resume_queue(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text) TO drovane;
GRANT EXECUTE ON FUNCTION drovane.cancel_task(bigint) TO drovane;
GRANT EXECUTE ON FUNCTION drovane.pause_queue(text) TO drovane;
GRANT EXECUTE ON FUNCTION drovane.resume_queue(text) TO drovane;
GRANT ALL PRIVILEGES ON TABLE drovane.paused_queue TO drovane;
GRANT ALL PRIVILEGES ON TABLE drovane.schedule_tick TO drovane;
