-- add_task without the trace context, as before.
CREATE TEMPORARY TABLE add_task_grantee AS
SELECT r.rolname FROM pg_proc p, aclexplode(p.proacl) a, pg_roles r
WHERE p.oid = 'drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[], text, text)'::regprocedure
  AND a.privilege_type = 'EXECUTE' AND a.grantee = r.oid;
DROP FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[], text, text);

-- Adds a task and notifies its queue when the transaction commits; returns
-- its id. When a task of the queue with the same key still waits or runs,
-- returns that task's id and changes nothing. `after`: the ids of tasks that
-- must complete before this one is due (at most 1000; duplicates count
-- once). A completed one is met already; one that neither waits, runs nor
-- completed (unknown, failed for good, cancelled) refuses the call.
CREATE FUNCTION drovane.add_task(
    queue text,
    data jsonb,
    run_at timestamp with time zone DEFAULT now(),
    priority integer DEFAULT 0,
    key text DEFAULT NULL,
    after bigint[] DEFAULT NULL
) RETURNS bigint
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
#variable_conflict use_column
DECLARE
    id bigint;
    deps bigint[];
    live bigint[];
    missing bigint;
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
    IF cardinality(add_task.after) > 1000 THEN
        RAISE EXCEPTION 'a task waits for at most 1000 tasks, not %', cardinality(add_task.after)
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF array_position(add_task.after, NULL) IS NOT NULL THEN
        RAISE EXCEPTION 'a task to wait for is null' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    SELECT coalesce(array_agg(DISTINCT a ORDER BY a), '{}') INTO deps FROM unnest(add_task.after) a;

    IF cardinality(deps) > 0 THEN
        -- Those that wait or run are held until this transaction ends: none
        -- of them can end before its waiting task is recorded, so no end is
        -- missed. Locked in id order, as the settling of dependents locks.
        SELECT coalesce(array_agg(l.task_id ORDER BY l.task_id), '{}') INTO live
        FROM (SELECT t.task_id FROM drovane.task t WHERE t.task_id = ANY (deps)
              ORDER BY t.task_id FOR KEY SHARE) l;
        -- The rest must have completed (read after the locks: a task that
        -- ended while this call waited for it is seen as it ended).
        SELECT d INTO missing FROM unnest(deps) d
        WHERE d <> ALL (live)
          AND NOT EXISTS (SELECT 1 FROM drovane.completed_task c WHERE c.task_id = d)
        ORDER BY d LIMIT 1;
        IF missing IS NOT NULL THEN
            IF EXISTS (SELECT 1 FROM drovane.failed_task f WHERE f.task_id = missing) THEN
                RAISE EXCEPTION 'task % to wait for has failed for good', missing
                    USING ERRCODE = 'invalid_parameter_value';
            END IF;
            RAISE EXCEPTION 'task % to wait for does not exist', missing
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
    END IF;

    LOOP
        IF add_task.key IS NOT NULL THEN
            SELECT t.task_id INTO id FROM drovane.task t
            WHERE t.queue = add_task.queue AND t.key = add_task.key;
            IF FOUND THEN
                RETURN id;
            END IF;
        END IF;
        INSERT INTO drovane.task(queue, in_data, run_at, priority, key, waiting_on)
        VALUES (add_task.queue, add_task.data, coalesce(add_task.run_at, now()), coalesce(add_task.priority, 0),
                add_task.key, coalesce(cardinality(live), 0))
        ON CONFLICT (queue, key) WHERE key IS NOT NULL DO NOTHING
        RETURNING task_id INTO id;
        IF id IS NOT NULL THEN
            IF cardinality(live) > 0 THEN
                INSERT INTO drovane.task_dependency(task_id, after_id) SELECT id, l FROM unnest(live) l;
            ELSE
                PERFORM pg_notify(add_task.queue, '');
            END IF;
            RETURN id;
        END IF;
        -- Another transaction took the key meanwhile: find its task.
    END LOOP;
END
$$;
REVOKE ALL ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[]) TO drovane;
DO $$
DECLARE
    who text;
BEGIN
    FOR who IN SELECT rolname FROM add_task_grantee LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, '
                       'text, bigint[]) TO %I', who);
    END LOOP;
END
$$;
DROP TABLE add_task_grantee;

ALTER TABLE drovane.failed_task
    DROP COLUMN traceparent,
    DROP COLUMN tracestate;
ALTER TABLE drovane.task
    DROP CONSTRAINT task_trace_context_valid,
    DROP COLUMN traceparent,
    DROP COLUMN tracestate;
DROP FUNCTION drovane.trace_context_error(text, text);
