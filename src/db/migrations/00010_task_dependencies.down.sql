-- Tasks that still wait for others become due as they are.
DROP TRIGGER task_settle_dependents ON drovane.task;
DROP FUNCTION drovane.settle_dependents();

CREATE TEMPORARY TABLE add_task_grantee AS
SELECT r.rolname FROM pg_proc p, aclexplode(p.proacl) a, pg_roles r
WHERE p.oid = 'drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[])'::regprocedure
  AND a.privilege_type = 'EXECUTE' AND a.grantee = r.oid;
DROP FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[]);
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
REVOKE ALL ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text) TO drovane;
DO $$
DECLARE
    who text;
BEGIN
    FOR who IN SELECT rolname FROM add_task_grantee LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, '
                       'text) TO %I', who);
    END LOOP;
END
$$;
DROP TABLE add_task_grantee;

DROP INDEX drovane.task_claim_idx;
DROP INDEX drovane.task_claim_delayed_idx;
DROP INDEX drovane.task_run_at_idx;
CREATE INDEX task_claim_idx ON drovane.task(queue, priority DESC, created_at, task_id)
    WHERE (locked_by IS NULL AND run_at <= created_at);
CREATE INDEX task_claim_delayed_idx ON drovane.task(queue, priority DESC, created_at, task_id, run_at)
    WHERE (locked_by IS NULL AND run_at > created_at);
CREATE INDEX task_run_at_idx ON drovane.task(queue, priority DESC, run_at)
    WHERE (locked_by IS NULL AND run_at > created_at);

ALTER TABLE drovane.task
    DROP CONSTRAINT task_waiting_on_not_negative,
    DROP COLUMN waiting_on;
DROP TABLE drovane.task_dependency;
