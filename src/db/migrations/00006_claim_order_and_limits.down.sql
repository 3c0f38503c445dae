DROP TRIGGER task_key_size ON drovane.task;
DROP FUNCTION drovane.refuse_long_key();
DROP INDEX drovane.task_run_at_idx;
DROP INDEX drovane.task_claim_delayed_idx;
DROP INDEX drovane.task_claim_idx;
CREATE INDEX task_claim_idx ON drovane.task(queue, priority DESC, run_at, task_id) WHERE (locked_by IS NULL);
ALTER TABLE drovane.task DROP CONSTRAINT task_run_at_finite;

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
    DELETE FROM drovane.paused_queue WHERE queue = resume_queue.queue;
    was_paused := FOUND;
    PERFORM pg_notify(resume_queue.queue, '');
    RETURN was_paused;
END
$$;

DROP FUNCTION drovane.check_queue_name(text);
