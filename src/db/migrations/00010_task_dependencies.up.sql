-- Tasks that wait for other tasks. A task names the tasks it runs after; it
-- is not due while any of them still waits or runs. Each edge lives until
-- the task it names ends: a completion meets it, any other end (failed for
-- good, cancelled, deleted) ends the waiting task as failed for good, and
-- every task that waits for that one, in the same transaction.
CREATE TABLE drovane.task_dependency (
    task_id bigint NOT NULL,   -- the task that waits
    after_id bigint NOT NULL,  -- the task it waits for
    PRIMARY KEY (task_id, after_id)
);
CREATE INDEX task_dependency_after_idx ON drovane.task_dependency(after_id);
GRANT ALL PRIVILEGES ON TABLE drovane.task_dependency TO drovane;

-- How many of the task's dependencies have not completed yet; a task is due
-- only at 0.
ALTER TABLE drovane.task
    ADD COLUMN waiting_on integer NOT NULL DEFAULT 0,
    ADD CONSTRAINT task_waiting_on_not_negative CHECK (waiting_on >= 0);

-- The claim's indexes hold only tasks that wait for no other task, so that
-- a claim never steps over tasks that wait, however many there are.
DROP INDEX drovane.task_claim_idx;
DROP INDEX drovane.task_claim_delayed_idx;
DROP INDEX drovane.task_run_at_idx;
CREATE INDEX task_claim_idx ON drovane.task(queue, priority DESC, created_at, task_id)
    WHERE (locked_by IS NULL AND run_at <= created_at AND waiting_on = 0);
CREATE INDEX task_claim_delayed_idx ON drovane.task(queue, priority DESC, created_at, task_id, run_at)
    WHERE (locked_by IS NULL AND run_at > created_at AND waiting_on = 0);
CREATE INDEX task_run_at_idx ON drovane.task(queue, priority DESC, run_at)
    WHERE (locked_by IS NULL AND run_at > created_at AND waiting_on = 0);

-- Settles the tasks that wait for a task that has just left the task table.
-- It runs at the end of the deleting statement, so it sees every row that
-- statement wrote, in any of its parts: a completed-task row of the task
-- means it completed. Then each waiting task counts one dependency less, and
-- the queues of those that became due are notified. Otherwise the waiting
-- tasks, and all tasks that wait for them in turn, end as failed for good.
--
-- Rows are locked in the order of their ids, so that two transactions that
-- settle dependencies of the same tasks take turns instead of deadlocking;
-- the count is lowered on the newest row version, so neither loses the
-- other's step. A task ended here is deleted after its own edges are gone,
-- so the trigger that its deletion fires finds nothing more to do.
CREATE FUNCTION drovane.settle_dependents() RETURNS trigger
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    doomed bigint[];
    notified bigint;
BEGIN
    -- The edges of the task itself, if it ended while it waited.
    DELETE FROM drovane.task_dependency WHERE task_id = OLD.task_id;
    IF NOT EXISTS (SELECT 1 FROM drovane.task_dependency WHERE after_id = OLD.task_id) THEN
        RETURN NULL;
    END IF;

    IF EXISTS (SELECT 1 FROM drovane.completed_task WHERE task_id = OLD.task_id) THEN
        WITH locked AS (
            SELECT t.task_id FROM drovane.task t
            WHERE t.task_id IN (SELECT d.task_id FROM drovane.task_dependency d WHERE d.after_id = OLD.task_id)
            ORDER BY t.task_id
            FOR UPDATE
        ), met AS (
            UPDATE drovane.task t SET waiting_on = t.waiting_on - 1
            FROM locked l
            WHERE t.task_id = l.task_id
            RETURNING t.queue, t.waiting_on
        )
        SELECT count(pg_notify(q.queue, '')) INTO notified
        FROM (SELECT DISTINCT m.queue FROM met m WHERE m.waiting_on = 0) q;
        DELETE FROM drovane.task_dependency WHERE after_id = OLD.task_id;
        RETURN NULL;
    END IF;

    -- Every task that waits for this one, directly or not (edges never form
    -- a cycle: a task can only wait for tasks added before it).
    WITH RECURSIVE down(task_id) AS (
        SELECT d.task_id FROM drovane.task_dependency d WHERE d.after_id = OLD.task_id
        UNION
        SELECT d.task_id FROM drovane.task_dependency d JOIN down ON d.after_id = down.task_id
    )
    SELECT coalesce(array_agg(t.task_id ORDER BY t.task_id), '{}') INTO doomed
    FROM (SELECT t.task_id FROM drovane.task t
          WHERE t.task_id IN (SELECT task_id FROM down)
          ORDER BY t.task_id
          FOR UPDATE) t;

    -- Each failure row names the dependency through which the task failed
    -- (the lowest id of them when several did) and the task that ended.
    INSERT INTO drovane.failed_task(
        task_id, queue, task_created_at, node_id, in_data, log, attempts, exit_status, reason, priority, key
    )
    SELECT t.task_id, t.queue, t.created_at, NULL, t.in_data,
        CASE WHEN c.after_id = OLD.task_id
            THEN 'dependency ' || c.after_id || ' did not complete'
            ELSE 'dependency ' || c.after_id || ' failed: task ' || OLD.task_id || ' did not complete'
        END,
        t.attempts, NULL, 'dependency failed', t.priority, t.key
    FROM drovane.task t
    CROSS JOIN LATERAL (
        SELECT min(d.after_id) AS after_id FROM drovane.task_dependency d
        WHERE d.task_id = t.task_id AND (d.after_id = OLD.task_id OR d.after_id = ANY (doomed))
    ) c
    WHERE t.task_id = ANY (doomed)
    ORDER BY t.task_id;

    DELETE FROM drovane.task_dependency WHERE after_id = OLD.task_id OR after_id = ANY (doomed)
        OR task_id = ANY (doomed);
    DELETE FROM drovane.task WHERE task_id = ANY (doomed);
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION drovane.settle_dependents() FROM PUBLIC;

CREATE TRIGGER task_settle_dependents AFTER DELETE ON drovane.task
    FOR EACH ROW EXECUTE FUNCTION drovane.settle_dependents();

-- add_task takes the tasks that the new one runs after. A new parameter is a
-- new function: the old one goes, so that calls without it are not ambiguous,
-- and the roles an operator granted it to keep their right on the new one.
CREATE TEMPORARY TABLE add_task_grantee AS
SELECT r.rolname FROM pg_proc p, aclexplode(p.proacl) a, pg_roles r
WHERE p.oid = 'drovane.add_task(text, jsonb, timestamp with time zone, integer, text)'::regprocedure
  AND a.privilege_type = 'EXECUTE' AND a.grantee = r.oid;
DROP FUNCTION drovane.add_task(text, jsonb, timestamp with time zone, integer, text);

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
