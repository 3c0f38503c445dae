-- A task may carry the W3C trace context of its producer: its runs continue
-- that trace, its follow-up tasks inherit it, and a retry of a failed run
-- keeps it (the failure row holds it too).

-- Why a trace context is refused, or null when it is taken. traceparent:
-- version 00 is exactly 00-<trace id: 32 lowercase hex>-<parent id: 16
-- lowercase hex>-<flags: 2 hex>, neither id all zeros; a later version
-- (01 to fe) may have more fields after those, each led by "-", up to 256
-- characters in all; version ff is invalid. tracestate: at most 512
-- characters, a list of at most 32 key=value members with distinct keys
-- separated by commas (blanks and tabs around them allowed, empty members
-- skipped); keys of lowercase letters, digits and _-*/ (a tenant@system form
-- allowed), values of printable ASCII without "," and "=". A tracestate
-- needs a traceparent.
CREATE FUNCTION drovane.trace_context_error(traceparent text, tracestate text) RETURNS text
LANGUAGE plpgsql
IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    member text;
    members integer := 0;
    keys text[] := '{}';
    k text;
BEGIN
    IF traceparent IS NULL THEN
        IF tracestate IS NOT NULL THEN
            RETURN 'a tracestate needs a traceparent';
        END IF;
        RETURN NULL;
    END IF;
    IF length(traceparent) > 256 THEN
        RETURN 'traceparent is ' || length(traceparent) || ' characters long; the most is 256';
    END IF;
    IF traceparent !~ '^[0-9a-f]{2}-[0-9a-f]{32}-[0-9a-f]{16}-[0-9a-f]{2}(-[\x21-\x7e]*)?$'
        OR (left(traceparent, 2) = '00' AND length(traceparent) <> 55) THEN
        RETURN 'traceparent is not a W3C trace context: want 00-<trace id, 32 lowercase hex digits>-'
            '<parent id, 16 lowercase hex digits>-<flags, 2 hex digits>';
    END IF;
    IF left(traceparent, 2) = 'ff' THEN
        RETURN 'traceparent version ff is invalid';
    END IF;
    IF substr(traceparent, 4, 32) = repeat('0', 32) THEN
        RETURN 'traceparent has a trace id of all zeros';
    END IF;
    IF substr(traceparent, 37, 16) = repeat('0', 16) THEN
        RETURN 'traceparent has a parent id of all zeros';
    END IF;
    IF tracestate IS NULL THEN
        RETURN NULL;
    END IF;
    IF length(tracestate) > 512 THEN
        RETURN 'tracestate is ' || length(tracestate) || ' characters long; the most is 512';
    END IF;
    FOREACH member IN ARRAY string_to_array(tracestate, ',') LOOP
        member := btrim(member, E' \t');
        CONTINUE WHEN member = '';
        members := members + 1;
        IF member !~ ('^([a-z][_0-9a-z*/-]{0,255}|[a-z0-9][_0-9a-z*/-]{0,240}@[a-z][_0-9a-z*/-]{0,13})'
                      '=[\x20-\x2b\x2d-\x3c\x3e-\x7e]{0,255}[\x21-\x2b\x2d-\x3c\x3e-\x7e]$') THEN
            RETURN 'tracestate is not a W3C list of key=value members (member ' || members || ')';
        END IF;
        k := split_part(member, '=', 1);
        IF k = ANY (keys) THEN
            RETURN 'tracestate names key ' || k || ' twice';
        END IF;
        keys := keys || k;
    END LOOP;
    IF members > 32 THEN
        RETURN 'tracestate has ' || members || ' members; the most is 32';
    END IF;
    RETURN NULL;
END
$$;
GRANT EXECUTE ON FUNCTION drovane.trace_context_error(text, text) TO drovane;

-- The check holds for rows that producers insert themselves too.
ALTER TABLE drovane.task
    ADD COLUMN traceparent text,
    ADD COLUMN tracestate text,
    ADD CONSTRAINT task_trace_context_valid
        CHECK (traceparent IS NULL AND tracestate IS NULL OR drovane.trace_context_error(traceparent, tracestate) IS NULL);
-- Copied from the task with each failed run, so that a retry keeps the trace.
ALTER TABLE drovane.failed_task
    ADD COLUMN traceparent text,
    ADD COLUMN tracestate text;

-- add_task takes the producer's trace context. New parameters make a new
-- function: the old one goes, so that calls without them are not ambiguous,
-- and the roles an operator granted it to keep their right on the new one.
CREATE TEMPORARY TABLE add_task_grantee AS
SELECT r.rolname FROM pg_proc p, aclexplode(p.proacl) a, pg_roles r
WHERE p.oid = 'drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[])'::regprocedure
  AND a.privilege_type = 'EXECUTE' AND a.grantee = r.oid;
DROP FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[]);

-- Adds a task and notifies its queue when the transaction commits; returns
-- its id. When a task of the queue with the same key still waits or runs,
-- returns that task's id and changes nothing. `after`: the ids of tasks that
-- must complete before this one is due (at most 1000; duplicates count
-- once). A completed one is met already; one that neither waits, runs nor
-- completed (unknown, failed for good, cancelled) refuses the call.
-- `traceparent` and `tracestate`: the producer's W3C trace context, which
-- the task's runs continue (see drovane.trace_context_error for what is
-- taken); an empty tracestate is none.
CREATE FUNCTION drovane.add_task(
    queue text,
    data jsonb,
    run_at timestamp with time zone DEFAULT now(),
    priority integer DEFAULT 0,
    key text DEFAULT NULL,
    after bigint[] DEFAULT NULL,
    traceparent text DEFAULT NULL,
    tracestate text DEFAULT NULL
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
    state text := nullif(add_task.tracestate, '');
    bad text;
BEGIN
    PERFORM drovane.check_queue_name(add_task.queue);
    bad := drovane.trace_context_error(add_task.traceparent, state);
    IF bad IS NOT NULL THEN
        RAISE EXCEPTION '%', bad USING ERRCODE = 'invalid_parameter_value';
    END IF;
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
        INSERT INTO drovane.task(queue, in_data, run_at, priority, key, waiting_on, traceparent, tracestate)
        VALUES (add_task.queue, add_task.data, coalesce(add_task.run_at, now()), coalesce(add_task.priority, 0),
                add_task.key, coalesce(cardinality(live), 0), add_task.traceparent, state)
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
REVOKE ALL ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[], text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text, bigint[], text, text) TO drovane;
DO $$
DECLARE
    who text;
BEGIN
    FOR who IN SELECT rolname FROM add_task_grantee LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, '
                       'text, bigint[], text, text) TO %I', who);
    END LOOP;
END
$$;
DROP TABLE add_task_grantee;
