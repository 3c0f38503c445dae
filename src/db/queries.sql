-- name: UpsertNode :one
INSERT INTO drovane.node(
    hostname, ip_address, up
) VALUES(
    $1, $2, true
)
ON CONFLICT (hostname) DO UPDATE
SET
    heartbeat_at = now(),
    ip_address = $2,
    up = true
RETURNING node_id, created_at, hostname, ip_address, heartbeat_at

-- name: NodeHeartbeat :exec
UPDATE drovane.node
SET heartbeat_at = now()
WHERE node_id = $1

-- name: NodeShutdown :exec
UPDATE drovane.node
SET up = false
WHERE node_id = $1

-- name: GetSecrets :many
SELECT
    name, value
FROM drovane.secret
WHERE
    name = ANY($1::text[])

-- name: DequeTasks :many
WITH RECURSIVE live AS MATERIALIZED (
    -- Read once per claim through the index on until; each task ahead is then
    -- tested with one hash probe per distinct path, however many windows live.
    SELECT backoff_path, backoff_key FROM drovane.task_backoff WHERE until > now()
), live_paths AS MATERIALIZED (
    SELECT DISTINCT backoff_path FROM live
), levels(priority) AS (
    -- The priorities of the queue's waiting tasks (those that wait for no
    -- other task: only they are in the claim's indexes), highest first, two index
    -- probes each (tasks due from their creation, and delayed ones) and only
    -- as far down as the claim looks.
    SELECT greatest(
        (SELECT t.priority FROM drovane.task t
         WHERE t.queue = $2 AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at <= t.created_at
         ORDER BY t.priority DESC LIMIT 1),
        (SELECT t.priority FROM drovane.task t
         WHERE t.queue = $2 AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at > t.created_at
         ORDER BY t.priority DESC LIMIT 1))
    UNION ALL
    SELECT greatest(
        (SELECT t.priority FROM drovane.task t
         WHERE t.queue = $2 AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at <= t.created_at
           AND t.priority < lv.priority
         ORDER BY t.priority DESC LIMIT 1),
        (SELECT t.priority FROM drovane.task t
         WHERE t.queue = $2 AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at > t.created_at
           AND t.priority < lv.priority
         ORDER BY t.priority DESC LIMIT 1))
    FROM levels lv
    WHERE lv.priority IS NOT NULL
)
UPDATE drovane.task
SET locked_by = $1, claimed_by = $4, lease_until = now() + $5::int * interval '1 second', attempts = attempts + 1,
    progress = NULL
-- Up to $3 tasks, picked once (an array of the picked ids, not a subquery
-- that the plan could run again per row): within a priority the due tasks
-- created first, then by id. A task whose cancel was requested is never
-- taken again.
WHERE task.task_id = ANY (ARRAY(
    SELECT c.task_id
    FROM levels lv
    CROSS JOIN LATERAL (
        SELECT u.task_id
        FROM (
            -- (Each locking walk sits in a subquery of its own: a branch of
            -- UNION may not lock rows itself.)
            (SELECT * FROM (SELECT t.task_id, t.created_at
             FROM drovane.task t
             WHERE t.queue = $2
                AND t.locked_by IS NULL AND t.waiting_on = 0
                AND t.priority = lv.priority
                AND t.run_at <= t.created_at
                AND t.run_at <= now()
                AND NOT t.cancel_requested
                AND NOT EXISTS (
                    SELECT 1 FROM live_paths p
                    JOIN live l ON l.backoff_path = p.backoff_path AND l.backoff_key = t.in_data #> p.backoff_path
                )
             ORDER BY t.created_at, t.task_id
             LIMIT $3::int
             FOR UPDATE SKIP LOCKED) due)
            UNION ALL
            (SELECT * FROM (SELECT t.task_id, t.created_at
             FROM drovane.task t
             WHERE t.queue = $2
                AND t.locked_by IS NULL AND t.waiting_on = 0
                AND t.priority = lv.priority
                AND t.run_at > t.created_at
                AND t.run_at <= now()
                AND NOT t.cancel_requested
                -- One probe says whether any is due: a priority whose delayed
                -- tasks are all still to come is not walked at all.
                AND EXISTS (
                    SELECT 1 FROM drovane.task d
                    WHERE d.queue = $2
                      AND d.locked_by IS NULL AND d.waiting_on = 0
                      AND d.priority = lv.priority
                      AND d.run_at > d.created_at
                      AND d.run_at <= now()
                )
                AND NOT EXISTS (
                    SELECT 1 FROM live_paths p
                    JOIN live l ON l.backoff_path = p.backoff_path AND l.backoff_key = t.in_data #> p.backoff_path
                )
             ORDER BY t.created_at, t.task_id
             LIMIT $3::int
             FOR UPDATE SKIP LOCKED) delayed)
        ) u
        ORDER BY u.created_at, u.task_id
        LIMIT $3::int
    ) c
    WHERE NOT EXISTS (SELECT 1 FROM drovane.paused_queue pq WHERE pq.queue = $2)
    LIMIT $3::int
))
RETURNING task_id, queue, created_at, in_data, attempts,
    coalesce((SELECT q.max_attempts FROM drovane.queue q WHERE q.queue = task.queue), 10),
    traceparent, tracestate
-- name: CreateCompletedTask :execrows
INSERT INTO drovane.completed_task(
    task_id, queue, task_created_at, in_data, out_data, log, attempts, node_id
)
SELECT
  t.task_id, t.queue, t.created_at, t.in_data, $1::jsonb, $2, t.attempts, t.locked_by
FROM drovane.task t
WHERE t.task_id = $3
  AND t.claimed_by = $4
  AND t.attempts = $5
FOR UPDATE
-- name: DeleteTask :exec
DELETE FROM drovane.task
WHERE task_id = $1
  AND claimed_by = $2
  AND attempts = $3
-- name: CreateTask :one
-- $3: the distinct ids of tasks that the new one waits for (null: none), each
-- added earlier in this transaction, so none has ended yet. $4, $5: the trace
-- context it continues (null: none).
WITH added AS (
    INSERT INTO drovane.task(
        queue, in_data, waiting_on, traceparent, tracestate
    )
    VALUES(
        $1, $2::jsonb, coalesce(cardinality($3::bigint[]), 0), $4, $5
    )
    RETURNING task_id
), edges AS (
    INSERT INTO drovane.task_dependency(task_id, after_id)
    SELECT a.task_id, d FROM added a, unnest($3::bigint[]) d
)
SELECT task_id FROM added

-- name: NotifyChannel :exec
SELECT pg_notify(
    $1,
    ''
)

-- name: CreateTaskFailure :execrows
-- $9: the task is to be given back (ReleaseTask follows); when its cancel
-- was requested it ends instead, and the row says cancelled.
INSERT INTO drovane.failed_task(
    task_id, queue, task_created_at, in_data, log, attempts, node_id, exit_status, reason, output, output_error,
    priority, key, traceparent, tracestate
)
SELECT
    t.task_id, t.queue, t.created_at, t.in_data, $1, t.attempts, t.locked_by, $5::int,
    CASE WHEN $9::boolean AND t.cancel_requested THEN 'cancelled' ELSE $6 END, $7::text, $8::text,
    t.priority, t.key, t.traceparent, t.tracestate
FROM drovane.task t
WHERE t.task_id = $2
  AND t.claimed_by = $3
  AND t.attempts = $4
FOR UPDATE
-- name: ReleaseTask :execrows
-- Follows the run's failure row (CreateTaskFailure). $4: milliseconds after
-- now() before the task is due again (0: as it was); $5: not while a live
-- back-off window holds the task back. A task whose cancel was requested is
-- not given back but ends here; 0 rows then, as when the claim is gone.
WITH cancelled AS (
    DELETE FROM drovane.task
    WHERE task_id = $1
      AND claimed_by = $2
      AND attempts = $3
      AND cancel_requested
)
UPDATE drovane.task t
SET locked_by = null, claimed_by = null, lease_until = null,
    run_at = CASE
        WHEN $4::bigint > 0 AND NOT ($5::bool AND EXISTS (
            SELECT 1 FROM drovane.task_backoff tb
            WHERE tb.until > now() AND t.in_data #> tb.backoff_path = tb.backoff_key))
        THEN greatest(t.run_at, now() + $4::bigint * interval '1 millisecond')
        ELSE t.run_at
    END
WHERE t.task_id = $1
  AND t.claimed_by = $2
  AND t.attempts = $3
  AND NOT t.cancel_requested
-- name: ReturnUnstartedTask :exec
-- A claim whose task did not run goes back without a failure row; $4: the
-- claim's attempt is given back too (the service lacked a resource for the
-- run). A task whose cancel was requested ends instead, as cancel_task ends a
-- waiting task.
WITH t AS (
    SELECT task_id, queue, created_at, in_data, attempts, locked_by, cancel_requested, priority, key,
        traceparent, tracestate
    FROM drovane.task
    WHERE task_id = $1
      AND claimed_by = $2
      AND attempts = $3
    FOR UPDATE
), failed AS (
    INSERT INTO drovane.failed_task(
        task_id, queue, task_created_at, in_data, log, attempts, node_id, exit_status, reason, priority, key,
        traceparent, tracestate
    )
    SELECT t.task_id, t.queue, t.created_at, t.in_data, '', t.attempts, t.locked_by, null, 'cancelled',
        t.priority, t.key, t.traceparent, t.tracestate
    FROM t WHERE t.cancel_requested
), cancelled AS (
    DELETE FROM drovane.task d USING t WHERE d.task_id = t.task_id AND t.cancel_requested
)
UPDATE drovane.task u
SET locked_by = null, claimed_by = null, lease_until = null,
    attempts = u.attempts - CASE WHEN $4::boolean THEN 1 ELSE 0 END
FROM t
WHERE u.task_id = t.task_id
  AND NOT t.cancel_requested
-- name: TaskSetBackoff :exec
INSERT INTO drovane.task_backoff(
queue, backoff_path, backoff_key, until
) SELECT
    q.queue, q.backoff_path, t.in_data #> q.backoff_path, now() + q.backoff_int
FROM drovane.task t
JOIN drovane.queue q ON t.queue = q.queue
WHERE t.task_id = $1
  AND t.claimed_by = $2
  AND t.attempts = $3
  AND t.in_data #> q.backoff_path IS NOT NULL

-- name: DeleteEndedBackoffs :one
WITH doomed AS (
    SELECT id FROM drovane.task_backoff
    WHERE until <= now()
    ORDER BY until
    LIMIT $1::int
    FOR UPDATE SKIP LOCKED
), gone AS (
    DELETE FROM drovane.task_backoff b USING doomed WHERE b.id = doomed.id
    RETURNING 1
)
SELECT count(*) FROM gone

-- name: ClaimHeld :one
SELECT EXISTS (
    SELECT 1 FROM drovane.task
    WHERE task_id = $1
      AND claimed_by = $2
      AND attempts = $3
)

-- name: NextWake :one
-- Milliseconds until a waiting task of the queue that nothing else would
-- announce becomes claimable: the end of the earliest live back-off window
-- that holds one back, or the earliest run_at still to come; -1 for none, and
-- for a paused queue (resuming it notifies the queue); a task that waits for
-- other tasks is announced when the last of them completes. Only delayed tasks
-- (run_at after created_at) have a run_at to come; one index probe per
-- priority in use finds the earliest.
WITH RECURSIVE levels(priority) AS (
    (SELECT t.priority FROM drovane.task t
     WHERE t.queue = $1 AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at > t.created_at
     ORDER BY t.priority DESC LIMIT 1)
    UNION ALL
    SELECT (SELECT t.priority FROM drovane.task t
            WHERE t.queue = $1 AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at > t.created_at
              AND t.priority < lv.priority
            ORDER BY t.priority DESC LIMIT 1)
    FROM levels lv
    WHERE lv.priority IS NOT NULL
), wake AS (
    SELECT least(
        (SELECT min(tb.until)
         FROM drovane.task_backoff tb
         WHERE tb.until > now()
           AND EXISTS (
             SELECT 1 FROM drovane.task t
             WHERE t.queue = $1
               AND t.locked_by IS NULL AND t.waiting_on = 0
               AND t.in_data #> tb.backoff_path = tb.backoff_key
           )),
        (SELECT min(d.run_at)
         FROM levels lv
         CROSS JOIN LATERAL (
             SELECT t.run_at FROM drovane.task t
             WHERE t.queue = $1 AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at > t.created_at
               AND t.priority = lv.priority AND t.run_at > now()
             ORDER BY t.run_at
             LIMIT 1
         ) d)
    ) AS at
)
SELECT CASE
    WHEN EXISTS (SELECT 1 FROM drovane.paused_queue pq WHERE pq.queue = $1) THEN -1
    WHEN w.at IS NULL THEN -1
    ELSE greatest(ceil(extract(epoch FROM w.at - clock_timestamp()) * 1000), 0)
END::bigint
FROM wake w

-- name: RegisterInstance :one
-- needs names the newest columns that the statements use, and is never read:
-- against a database that lacks their migration the start fails here, with a
-- hint to migrate, rather than the first failure row later.
WITH needs AS (SELECT output, output_error FROM drovane.failed_task WHERE false)
INSERT INTO drovane.instance(
    node_id, pid, lease_seconds, queues
) VALUES (
    $1, $2, $3, $4::text[]
)
RETURNING instance_id

-- name: RenewLeases :many
-- $4: instances whose renewals have stopped, all of whose claims go back;
-- $5: claims of this instance that none of its workers holds.
WITH me AS (
    UPDATE drovane.instance
    SET renewed_at = now(), renewals = renewals + 1
    WHERE instance_id = $1
), renewed AS (
    UPDATE drovane.task
    SET lease_until = now() + $2::int * interval '1 second'
    WHERE locked_by IS NOT NULL
      AND claimed_by = $1
      AND task_id = ANY($3::bigint[])
), expired AS (
    SELECT
        t.task_id, t.queue, t.created_at, t.in_data, t.attempts, t.locked_by, t.cancel_requested,
        t.priority, t.key, t.traceparent, t.tracestate,
        -- A cancelled task whose process died ends here, like one out of attempts.
        t.cancel_requested
            OR t.attempts >= coalesce((SELECT q.max_attempts FROM drovane.queue q WHERE q.queue = t.queue), 10) AS exhausted
    FROM drovane.task t
    WHERE t.locked_by IS NOT NULL
      AND (t.claimed_by = ANY($4::bigint[])
           OR (t.claimed_by = $1 AND t.task_id = ANY($5::bigint[]) AND t.task_id <> ALL($3::bigint[])))
    FOR UPDATE OF t SKIP LOCKED
), failed AS (
    INSERT INTO drovane.failed_task(
        task_id, queue, task_created_at, in_data, log, attempts, node_id, exit_status, reason, priority, key,
        traceparent, tracestate
    )
    SELECT
        e.task_id, e.queue, e.created_at, e.in_data, '', e.attempts, e.locked_by, null,
        CASE WHEN e.cancel_requested THEN 'cancelled' WHEN e.exhausted THEN 'attempts exhausted' ELSE 'lease expired' END,
        e.priority, e.key, e.traceparent, e.tracestate
    FROM expired e
), released AS (
    UPDATE drovane.task t
    SET locked_by = null, claimed_by = null, lease_until = null
    FROM expired e
    WHERE t.task_id = e.task_id
      AND NOT e.exhausted
), deleted AS (
    DELETE FROM drovane.task t
    USING expired e
    WHERE t.task_id = e.task_id
      AND e.exhausted
), notified AS (
    SELECT count(pg_notify(d.queue, '')) AS n
    FROM (SELECT DISTINCT e.queue FROM expired e WHERE NOT e.exhausted) d
)
SELECT e.task_id, e.queue, e.attempts, e.exhausted
FROM expired e, notified
ORDER BY e.task_id

-- name: ClaimOwners :many
-- Every other instance that holds claims, with its renewal counter and its
-- lease (-1 and 0 for an instance without a row).
SELECT o.claimed_by, coalesce(i.renewals, -1), coalesce(i.lease_seconds, 0)
FROM (SELECT DISTINCT claimed_by FROM drovane.task
      WHERE locked_by IS NOT NULL AND claimed_by IS NOT NULL AND claimed_by <> $1) o
LEFT JOIN drovane.instance i ON i.instance_id = o.claimed_by
ORDER BY o.claimed_by

-- name: OwnClaims :many
SELECT task_id
FROM drovane.task
WHERE locked_by IS NOT NULL AND claimed_by = $1
ORDER BY task_id

-- name: EndedLeases :many
SELECT
    t.task_id, t.queue, t.locked_by, coalesce(n.hostname, ''), t.claimed_by::text, t.attempts,
    extract(epoch FROM now() - t.lease_until)::text,
    count(*) OVER ()
FROM drovane.task t
LEFT JOIN drovane.node n ON n.node_id = t.locked_by
WHERE t.locked_by IS NOT NULL
  AND (t.lease_until IS NULL OR t.lease_until < now())
ORDER BY t.lease_until NULLS FIRST, t.task_id
LIMIT $1::int

-- name: InstanceStopped :exec
UPDATE drovane.instance
SET stopped_at = now()
WHERE instance_id = $1

-- name: OutcomeWritten :one
SELECT CASE WHEN $3::text IS NULL
    THEN EXISTS (SELECT 1 FROM drovane.completed_task WHERE task_id = $1 AND attempts = $2)
    -- A release of a task whose cancel was requested wrote cancelled instead.
    ELSE EXISTS (SELECT 1 FROM drovane.failed_task
                 WHERE task_id = $1 AND attempts = $2 AND (reason = $3 OR reason = 'cancelled'))
END

-- name: RetryCheck :one
-- The newest failure row of the task is locked, so that two retries of one
-- task take turns and the second one sees the task that the first enqueued.
SELECT
    EXISTS (SELECT 1 FROM drovane.task WHERE task_id = $1),
    EXISTS (SELECT 1 FROM drovane.completed_task WHERE task_id = $1),
    f.id::text,
    f.retried_as::text
FROM (SELECT 1) AS one
LEFT JOIN LATERAL (
    SELECT id, retried_as FROM drovane.failed_task WHERE task_id = $1
    ORDER BY id DESC
    LIMIT 1
    FOR UPDATE
) f ON true

-- name: RetryInsert :one
-- The task goes back with its queue, input, priority, key and trace context.
-- While another task of the queue holds the key, nothing is added, the
-- failure row stays unmarked and the first column is null.
WITH f AS (
    SELECT queue, in_data, priority, key, traceparent, tracestate FROM drovane.failed_task WHERE id = $1
), again AS (
    INSERT INTO drovane.task(queue, in_data, priority, key, traceparent, tracestate)
    SELECT queue, in_data, priority, key, traceparent, tracestate FROM f
    ON CONFLICT (queue, key) WHERE key IS NOT NULL DO NOTHING
    RETURNING task_id
), marked AS (
    UPDATE drovane.failed_task f SET retried_as = again.task_id FROM again WHERE f.id = $1
)
SELECT (SELECT task_id FROM again)::text, f.queue, f.key FROM f

-- name: PruneCompleted :execrows
-- PruneFailed is the same over drovane.failed_task: a statement cannot take
-- its table as a parameter.
WITH doomed AS (
    SELECT task_id FROM drovane.completed_task
    WHERE created_at < now() - $1::bigint * interval '1 second'
    LIMIT $2::int
    FOR UPDATE SKIP LOCKED
)
DELETE FROM drovane.completed_task c USING doomed WHERE c.task_id = doomed.task_id

-- name: PruneFailed :execrows
WITH doomed AS (
    SELECT id FROM drovane.failed_task
    WHERE created_at < now() - $1::bigint * interval '1 second'
    LIMIT $2::int
    FOR UPDATE SKIP LOCKED
)
DELETE FROM drovane.failed_task f USING doomed WHERE f.id = doomed.id

-- name: ListQueues :many
WITH names AS (
    SELECT unnest($1::text[]) AS queue
    UNION SELECT DISTINCT queue FROM drovane.task
    UNION SELECT DISTINCT queue FROM drovane.failed_task WHERE created_at > now() - interval '1 hour'
    UNION SELECT queue FROM drovane.paused_queue
)
SELECT n.queue,
    (SELECT count(*) FROM drovane.task t WHERE t.queue = n.queue AND t.locked_by IS NULL),
    (SELECT count(*) FROM drovane.task t WHERE t.queue = n.queue AND t.locked_by IS NOT NULL),
    (SELECT count(*) FROM drovane.task t WHERE t.queue = n.queue AND t.locked_by IS NULL
        AND EXISTS (SELECT 1 FROM drovane.task_backoff tb
                    WHERE t.in_data #> tb.backoff_path = tb.backoff_key AND tb.until > now())),
    -- The oldest of the waiting tasks that are due: one whose run_at is still
    -- to come is not late.
    -- A task that waits for other tasks is not due, whatever its run_at.
    (SELECT extract(epoch FROM now() - min(t.created_at))::text FROM drovane.task t
        WHERE t.queue = n.queue AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at <= now()),
    (SELECT count(*) FROM drovane.failed_task f WHERE f.queue = n.queue AND f.created_at > now() - interval '1 hour'),
    (SELECT count(*) FROM drovane.task t
        WHERE t.queue = n.queue AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at <= now()),
    (SELECT count(*) FROM drovane.task t
        WHERE t.queue = n.queue AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.run_at > now()),
    EXISTS (SELECT 1 FROM drovane.paused_queue pq WHERE pq.queue = n.queue),
    (SELECT count(*) FROM drovane.task t WHERE t.queue = n.queue AND t.locked_by IS NULL AND t.waiting_on > 0)
FROM names n
ORDER BY n.queue

-- name: ListNodes :many
SELECT node_id, hostname, up, extract(epoch FROM now() - heartbeat_at)::text,
    (SELECT count(*) FROM drovane.task t WHERE t.locked_by = node.node_id)
FROM drovane.node
ORDER BY node_id

-- name: CountWaiting :many
SELECT queue, count(*)
FROM drovane.task
WHERE locked_by IS NULL AND queue = ANY($1::text[])
GROUP BY queue

-- name: ListInstances :many
-- Process runs that have not signed off and renewed their leases within the
-- last hour, with the tasks each holds and the queues its workers serve (a
-- name once per worker). live: renewed within its lease.
SELECT
    i.instance_id, i.node_id, i.pid,
    extract(epoch FROM now() - i.created_at)::text,
    extract(epoch FROM now() - i.renewed_at)::text,
    i.renewed_at > now() - i.lease_seconds * interval '1 second',
    coalesce(c.running, 0),
    array_to_string(ARRAY(SELECT DISTINCT q FROM unnest(i.queues) q ORDER BY q), ', '),
    cardinality(i.queues)
FROM drovane.instance i
LEFT JOIN (
    SELECT claimed_by, count(*) AS running FROM drovane.task WHERE locked_by IS NOT NULL GROUP BY claimed_by
) c ON c.claimed_by = i.instance_id
WHERE i.stopped_at IS NULL
  AND i.renewed_at > now() - interval '1 hour'
ORDER BY i.node_id, i.instance_id

-- name: WorkerQueues :many
-- The queues that live instances serve, with their number of workers.
SELECT q, count(*)
FROM drovane.instance i, unnest(i.queues) q
WHERE i.stopped_at IS NULL
  AND i.renewed_at > now() - i.lease_seconds * interval '1 second'
GROUP BY q
ORDER BY q

-- name: QueueActivity :many
-- Completions and failure rows of the last hour, per queue and minute
-- (0 the oldest minute, 59 the current one).
SELECT queue, minute, sum(completed)::bigint, sum(failed)::bigint
FROM (
    SELECT queue, 59 - floor(extract(epoch FROM now() - created_at) / 60)::int AS minute,
        1 AS completed, 0 AS failed
    FROM drovane.completed_task WHERE created_at > now() - interval '1 hour'
    UNION ALL
    SELECT queue, 59 - floor(extract(epoch FROM now() - created_at) / 60)::int, 0, 1
    FROM drovane.failed_task WHERE created_at > now() - interval '1 hour'
) a
GROUP BY queue, minute
ORDER BY queue, minute

-- name: LatestFailures :many
-- The tasks of the newest $3 failure rows, the one that failed last first, at
-- most $1: of each, its newest row with the start of its log and of the
-- output that was not taken as a result, how many of those rows are its, and
-- when the first of them was written.
WITH recent AS (
    SELECT id, task_id, created_at FROM drovane.failed_task
    ORDER BY created_at DESC, id DESC
    LIMIT $3::int
), tasks AS (
    SELECT DISTINCT ON (task_id) task_id, id,
        count(*) OVER (PARTITION BY task_id) AS runs,
        min(created_at) OVER (PARTITION BY task_id) AS first_at
    FROM recent
    ORDER BY task_id, created_at DESC, id DESC
)
SELECT
    f.id, f.task_id, f.queue, coalesce(f.reason, ''), f.exit_status::text, f.attempts,
    to_char(f.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
    extract(epoch FROM now() - f.created_at)::text,
    left(f.log, $2::int), left(f.output, $2::int), f.output_error,
    t.runs,
    to_char(t.first_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
FROM tasks t JOIN drovane.failed_task f ON f.id = t.id
ORDER BY f.created_at DESC, f.id DESC
LIMIT $1::int

-- name: TaskNow :many
-- A task that waits or runs (no row when it does not), its input cut to $2
-- characters and the input's whole length, the host of the node that holds
-- it, and the latest progress its command reported.
SELECT
    t.queue,
    to_char(t.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
    left(t.in_data::text, $2::int), length(t.in_data::text)::bigint,
    t.attempts, t.locked_by::text, coalesce(n.hostname, ''),
    to_char(t.run_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), t.run_at > now(),
    t.priority, t.key, t.cancel_requested,
    to_char(t.lease_until AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
    t.progress::text
FROM drovane.task t
LEFT JOIN drovane.node n ON n.node_id = t.locked_by
WHERE t.task_id = $1

-- name: TaskCompleted :many
-- The completion of a task (no row when it has none); input, output and log
-- cut to $2 characters, each with its whole length.
SELECT
    c.queue,
    to_char(c.task_created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
    to_char(c.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
    left(c.in_data::text, $2::int), length(c.in_data::text)::bigint,
    left(c.out_data::text, $2::int), length(c.out_data::text)::bigint,
    left(c.log, $2::int), length(c.log)::bigint,
    c.attempts, c.node_id::text, coalesce(n.hostname, '')
FROM drovane.completed_task c
LEFT JOIN drovane.node n ON n.node_id = c.node_id
WHERE c.task_id = $1

-- name: TaskFailures :many
-- The newest $3 failure rows of a task, oldest first, with how many it has
-- in all; texts cut to $2 characters, each with its whole length.
SELECT * FROM (
    SELECT
        f.id, f.queue,
        to_char(f.task_created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
        to_char(f.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
        f.attempts, coalesce(f.reason, ''), f.exit_status::text,
        left(f.in_data::text, $2::int), length(f.in_data::text)::bigint,
        left(f.log, $2::int), length(f.log)::bigint,
        left(f.output, $2::int), coalesce(length(f.output), 0)::bigint, f.output_error,
        f.retried_as::text, f.node_id::text, coalesce(n.hostname, ''), f.priority, f.key,
        count(*) OVER ()
    FROM drovane.failed_task f
    LEFT JOIN drovane.node n ON n.node_id = f.node_id
    WHERE f.task_id = $1
    ORDER BY f.id DESC
    LIMIT $3::int
) newest
ORDER BY id

-- name: TaskDependencies :many
-- The tasks that task $1 waits for (true) and those that wait for it
-- (false), at most $2 of each, by id; each through its index.
(SELECT true, d.after_id FROM drovane.task_dependency d WHERE d.task_id = $1 ORDER BY d.after_id LIMIT $2::int)
UNION ALL
(SELECT false, d.task_id FROM drovane.task_dependency d WHERE d.after_id = $1 ORDER BY d.task_id LIMIT $2::int)

-- name: FindTasksByKey :many
-- The waiting and running tasks whose key is $1 (of queue $2 when it is not
-- null), newest first: $3 of them from the $4th on.
SELECT t.task_id, t.queue,
    CASE WHEN t.locked_by IS NOT NULL THEN 'running' WHEN t.run_at > now() THEN 'scheduled' ELSE 'waiting' END,
    to_char(t.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), t.attempts, t.key, ''
FROM drovane.task t
WHERE t.key = $1 AND ($2::text IS NULL OR t.queue = $2::text)
ORDER BY t.task_id DESC
LIMIT $3::int OFFSET $4::int

-- name: ListWaitingTasks :many
-- The tasks of queue $1 that no node holds, newest first: $2 of them from
-- the $3rd on. ListScheduledTasks and ListRunningTasks are the same over the
-- tasks whose run_at is still to come and those that a node holds.
SELECT t.task_id, t.queue, CASE WHEN t.run_at > now() THEN 'scheduled' ELSE 'waiting' END,
    to_char(t.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), t.attempts, t.key, ''
FROM drovane.task t
WHERE t.queue = $1 AND t.locked_by IS NULL
ORDER BY t.task_id DESC
LIMIT $2::int OFFSET $3::int

-- name: ListScheduledTasks :many
SELECT t.task_id, t.queue, 'scheduled',
    to_char(t.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), t.attempts, t.key,
    'runs at ' || to_char(t.run_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
FROM drovane.task t
WHERE t.queue = $1 AND t.locked_by IS NULL AND t.run_at > t.created_at AND t.run_at > now()
ORDER BY t.task_id DESC
LIMIT $2::int OFFSET $3::int

-- name: ListRunningTasks :many
SELECT t.task_id, t.queue, 'running',
    to_char(t.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), t.attempts, t.key,
    'on ' || coalesce((SELECT n.hostname FROM drovane.node n WHERE n.node_id = t.locked_by), 'node ' || t.locked_by)
FROM drovane.task t
WHERE t.queue = $1 AND t.locked_by IS NOT NULL
ORDER BY t.task_id DESC
LIMIT $2::int OFFSET $3::int

-- name: ListCompletedTasks :many
-- The completions of queue $1, the newest first: $2 of them from the $3rd on.
SELECT c.task_id, c.queue, 'completed',
    to_char(c.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), c.attempts, NULL::text, ''
FROM drovane.completed_task c
WHERE c.queue = $1
ORDER BY c.created_at DESC
LIMIT $2::int OFFSET $3::int

-- name: ListFailedRuns :many
-- The failure rows of queue $1 (one per failed run), the newest first: $2 of
-- them from the $3rd on.
SELECT f.task_id, f.queue, 'failed',
    to_char(f.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), f.attempts, NULL::text,
    coalesce(f.reason, '') || coalesce(' (exit status ' || f.exit_status || ')', '')
FROM drovane.failed_task f
WHERE f.queue = $1
ORDER BY f.created_at DESC
LIMIT $2::int OFFSET $3::int

-- name: RunTaskNow :many
-- Makes a waiting task whose run_at is still to come due now; its queue, or
-- no row when no such task waits.
UPDATE drovane.task SET run_at = now()
WHERE task_id = $1 AND locked_by IS NULL AND run_at > now()
RETURNING queue

-- name: AddTask :one
-- $7: the ids of the tasks the new one waits for (null: none); $8, $9: the
-- producer's trace context (null: none).
SELECT drovane.add_task($1, $2::jsonb, coalesce($3::timestamptz, now() + coalesce($6::bigint, 0) * interval '1 second'),
    $4::int, $5, $7::bigint[], $8, $9)

-- name: KeyHolder :one
-- The task of the queue that holds the key, 0 when none does.
SELECT coalesce((SELECT task_id FROM drovane.task WHERE queue = $1 AND key = $2), 0)::bigint

-- name: CancelTask :one
SELECT drovane.cancel_task($1)

-- name: PauseQueue :one
SELECT drovane.pause_queue($1)

-- name: ResumeQueue :one
SELECT drovane.resume_queue($1)

-- name: CancelRequested :many
-- Of the tasks $2, those that instance $1 holds and whose cancel was
-- requested.
SELECT task_id FROM drovane.task
WHERE task_id = ANY($2::bigint[]) AND cancel_requested AND claimed_by = $1 AND locked_by IS NOT NULL
ORDER BY task_id

-- name: AllCancelRequested :many
-- Every task that instance $1 holds and whose cancel was requested.
SELECT task_id FROM drovane.task
WHERE cancel_requested AND claimed_by = $1 AND locked_by IS NOT NULL
ORDER BY task_id

-- name: ScheduleSeen :exec
-- A schedule seen for the first time starts from the given instant: ticks
-- before it are not enqueued.
INSERT INTO drovane.schedule_tick(name, last_tick) VALUES ($1, $2::timestamptz)
ON CONFLICT (name) DO NOTHING

-- name: EnqueueTick :many
-- Advances the schedule to the tick and adds the tick's task, together; when
-- the schedule is at that tick or past it already (another node was first),
-- neither happens and no row comes back.
WITH advanced AS (
    UPDATE drovane.schedule_tick
    SET last_tick = $2::timestamptz, updated_at = now()
    WHERE name = $1 AND last_tick < $2::timestamptz
    RETURNING name
)
SELECT drovane.add_task($3, $4::jsonb) FROM advanced

-- name: UpsertQueueFlow :exec
-- A limited queue's limits as this node's configuration gives them ($2: the
-- group path, null for none; $3: concurrency per group; $4, $5: the rate's
-- tasks and window in milliseconds; $6: the rate per group; $7: fair). When
-- the group path changes, the queue's tasks get their groups again.
WITH old AS (
    SELECT group_path FROM drovane.queue_flow WHERE queue = $1 FOR UPDATE
), up AS (
    INSERT INTO drovane.queue_flow(queue, group_path, concurrency_per_group, rate_tasks, rate_per_ms, rate_per_group, fair)
    VALUES ($1, $2::text[], $3::int, $4::int, $5::bigint, $6::boolean, $7::boolean)
    ON CONFLICT (queue) DO UPDATE SET
        group_path = EXCLUDED.group_path,
        concurrency_per_group = EXCLUDED.concurrency_per_group,
        rate_tasks = EXCLUDED.rate_tasks,
        rate_per_ms = EXCLUDED.rate_per_ms,
        rate_per_group = EXCLUDED.rate_per_group,
        fair = EXCLUDED.fair,
        updated_at = now()
)
UPDATE drovane.task t
SET group_key = CASE WHEN $2::text[] IS NULL THEN NULL ELSE drovane.flow_group_key(t.in_data #> $2::text[]) END
WHERE t.queue = $1
  AND (SELECT o.group_path FROM old o) IS DISTINCT FROM $2::text[]

-- name: DeleteQueueFlows :exec
-- Queues without limits ($1): their rows go, and the tasks of those that
-- had groups lose them.
WITH gone AS (
    DELETE FROM drovane.queue_flow WHERE queue = ANY($1::text[]) RETURNING queue, group_path
)
UPDATE drovane.task t
SET group_key = NULL
FROM gone g
WHERE t.queue = g.queue
  AND g.group_path IS NOT NULL
  AND t.group_key IS NOT NULL

-- name: LockQueueFlow :exec
-- Goes before a limited queue's claim, in its transaction: the claims of the
-- queue on every node take turns, and the claim statement, which starts
-- after this one, sees what the claims before it took and started.
SELECT 1 FROM drovane.queue_flow WHERE queue = $1 FOR NO KEY UPDATE

-- name: DequeFlowTasks :many
-- The claim of a limited queue ($1 to $5 as DequeTasks): in claim order,
-- the due tasks whose group has room, at most as many of one group as it
-- has places left and at most as many in all as the queue's rate window
-- allows. Its starts go into the rate window.
WITH f AS MATERIALIZED (
    SELECT q.concurrency_per_group, q.rate_tasks, q.rate_per_group, c.at,
        c.at - coalesce(q.rate_per_ms, 0) * interval '1 millisecond' AS since
    FROM drovane.queue_flow q, (SELECT clock_timestamp() AS at) c
    WHERE q.queue = $2
), live AS MATERIALIZED (
    SELECT backoff_path, backoff_key FROM drovane.task_backoff WHERE until > now()
), live_paths AS MATERIALIZED (
    SELECT DISTINCT backoff_path FROM live
), running AS MATERIALIZED (
    SELECT t.group_key, count(*) AS n
    FROM drovane.task t
    WHERE t.queue = $2 AND t.locked_by IS NOT NULL AND t.group_key <> ''
    GROUP BY t.group_key
), started AS MATERIALIZED (
    SELECT s.group_key, count(*) AS n
    FROM drovane.flow_start s, f
    WHERE s.queue = $2 AND f.rate_tasks IS NOT NULL AND s.started_at > f.since
    GROUP BY s.group_key
), room AS MATERIALIZED (
    SELECT CASE WHEN f.rate_tasks IS NULL OR f.rate_per_group THEN $3::int
        ELSE least($3::int, f.rate_tasks - coalesce((SELECT s.n FROM started s WHERE s.group_key = ''), 0))::int
    END AS n
    FROM f
), group_room AS MATERIALIZED (
    -- The places left to each group that uses some (one that uses none has
    -- them all).
    SELECT g.group_key, least(
        CASE WHEN f.concurrency_per_group IS NULL THEN $3::bigint ELSE f.concurrency_per_group - coalesce(r.n, 0) END,
        CASE WHEN f.rate_per_group THEN f.rate_tasks - coalesce(s.n, 0) ELSE $3::bigint END) AS n
    FROM f, (SELECT group_key FROM running UNION SELECT group_key FROM started WHERE group_key <> '') g
    LEFT JOIN running r ON r.group_key = g.group_key
    LEFT JOIN started s ON s.group_key = g.group_key
), candidates AS MATERIALIZED (
    SELECT u.task_id, u.group_key, u.priority, u.created_at
    FROM (
        (SELECT * FROM (SELECT t.task_id, t.group_key, t.priority, t.created_at
         FROM drovane.task t
         WHERE t.queue = $2
            AND t.locked_by IS NULL AND t.waiting_on = 0
            AND t.run_at <= t.created_at
            AND NOT t.cancel_requested
            AND NOT EXISTS (SELECT 1 FROM group_room g WHERE g.group_key = t.group_key AND g.n <= 0)
            AND NOT EXISTS (
                SELECT 1 FROM live_paths p
                JOIN live l ON l.backoff_path = p.backoff_path AND l.backoff_key = t.in_data #> p.backoff_path
            )
         ORDER BY t.priority DESC, t.created_at, t.task_id
         LIMIT $3::int
         FOR UPDATE SKIP LOCKED) due)
        UNION ALL
        (SELECT * FROM (SELECT t.task_id, t.group_key, t.priority, t.created_at
         FROM drovane.task t
         WHERE t.queue = $2
            AND t.locked_by IS NULL AND t.waiting_on = 0
            AND t.run_at > t.created_at
            AND t.run_at <= now()
            AND NOT t.cancel_requested
            AND NOT EXISTS (SELECT 1 FROM group_room g WHERE g.group_key = t.group_key AND g.n <= 0)
            AND NOT EXISTS (
                SELECT 1 FROM live_paths p
                JOIN live l ON l.backoff_path = p.backoff_path AND l.backoff_key = t.in_data #> p.backoff_path
            )
         ORDER BY t.priority DESC, t.created_at, t.task_id
         LIMIT $3::int
         FOR UPDATE SKIP LOCKED) delayed)
    ) u
    ORDER BY u.priority DESC, u.created_at, u.task_id
    LIMIT $3::int
), picked AS MATERIALIZED (
    SELECT c.task_id, c.group_key,
        row_number() OVER (ORDER BY c.priority DESC, c.created_at, c.task_id) AS pos,
        row_number() OVER (PARTITION BY c.group_key ORDER BY c.priority DESC, c.created_at, c.task_id) AS in_group
    FROM candidates c
), claimed AS (
    UPDATE drovane.task
    SET locked_by = $1, claimed_by = $4, lease_until = now() + $5::int * interval '1 second', attempts = attempts + 1
    WHERE task.task_id = ANY (ARRAY(
        SELECT p.task_id FROM picked p
        WHERE p.group_key IS NULL OR p.group_key = '' OR p.in_group <= coalesce(
            (SELECT g.n FROM group_room g WHERE g.group_key = p.group_key),
            (SELECT least(coalesce(f.concurrency_per_group, $3::int),
                          CASE WHEN f.rate_per_group THEN f.rate_tasks ELSE $3::int END) FROM f),
            $3::int)
        ORDER BY p.pos
        LIMIT (SELECT greatest(r.n, 0) FROM room r)
    ))
      AND NOT EXISTS (SELECT 1 FROM drovane.paused_queue pq WHERE pq.queue = $2)
    RETURNING task.task_id, task.queue, task.created_at, task.in_data, task.attempts, task.group_key
), starts AS (
    INSERT INTO drovane.flow_start(queue, group_key, started_at)
    SELECT $2, CASE WHEN f.rate_per_group THEN c.group_key ELSE '' END, f.at
    FROM claimed c, f
    WHERE f.rate_tasks IS NOT NULL AND NOT (f.rate_per_group AND coalesce(c.group_key, '') = '')
), pruned AS (
    DELETE FROM drovane.flow_start s USING f
    WHERE s.queue = $2 AND s.started_at <= f.since
)
SELECT c.task_id, c.queue, c.created_at, c.in_data, c.attempts,
    coalesce((SELECT q.max_attempts FROM drovane.queue q WHERE q.queue = c.queue), 10)
FROM claimed c
ORDER BY c.task_id

-- name: DequeFairTasks :many
-- The claim of a fair queue ($1 to $5 as DequeTasks): the best due task of
-- each group with room (tasks without a group count as one group), the
-- group whose last start is longest ago first, at most one per group and as
-- many in all as the queue's rate window allows. Its starts go into the rate
-- window and the groups' turns.
WITH RECURSIVE f AS MATERIALIZED (
    SELECT q.concurrency_per_group, q.rate_tasks, q.rate_per_group, c.at,
        c.at - coalesce(q.rate_per_ms, 0) * interval '1 millisecond' AS since
    FROM drovane.queue_flow q, (SELECT clock_timestamp() AS at) c
    WHERE q.queue = $2
), live AS MATERIALIZED (
    SELECT backoff_path, backoff_key FROM drovane.task_backoff WHERE until > now()
), live_paths AS MATERIALIZED (
    SELECT DISTINCT backoff_path FROM live
), running AS MATERIALIZED (
    SELECT t.group_key, count(*) AS n
    FROM drovane.task t
    WHERE t.queue = $2 AND t.locked_by IS NOT NULL AND t.group_key <> ''
    GROUP BY t.group_key
), started AS MATERIALIZED (
    SELECT s.group_key, count(*) AS n
    FROM drovane.flow_start s, f
    WHERE s.queue = $2 AND f.rate_tasks IS NOT NULL AND s.started_at > f.since
    GROUP BY s.group_key
), room AS MATERIALIZED (
    SELECT CASE WHEN f.rate_tasks IS NULL OR f.rate_per_group THEN $3::int
        ELSE least($3::int, f.rate_tasks - coalesce((SELECT s.n FROM started s WHERE s.group_key = ''), 0))::int
    END AS n
    FROM f
), full_groups AS MATERIALIZED (
    SELECT r.group_key FROM running r, f WHERE r.n >= f.concurrency_per_group
    UNION
    SELECT s.group_key FROM started s, f WHERE f.rate_per_group AND s.group_key <> '' AND s.n >= f.rate_tasks
), groups(k) AS (
    -- The groups of the queue's waiting tasks, one index probe each.
    (SELECT t.group_key FROM drovane.task t
     WHERE t.queue = $2 AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.group_key IS NOT NULL
     ORDER BY t.group_key LIMIT 1)
    UNION ALL
    SELECT (SELECT t.group_key FROM drovane.task t
            WHERE t.queue = $2 AND t.locked_by IS NULL AND t.waiting_on = 0 AND t.group_key IS NOT NULL
              AND t.group_key > g.k
            ORDER BY t.group_key LIMIT 1)
    FROM groups g
    WHERE g.k IS NOT NULL
), heads AS MATERIALIZED (
    SELECT h.task_id, h.group_key, h.priority, h.created_at,
        (SELECT fg.last_start FROM drovane.flow_group fg WHERE fg.queue = $2 AND fg.group_key = h.group_key) AS turn
    FROM groups g
    CROSS JOIN LATERAL (
        SELECT t.task_id, t.group_key, t.priority, t.created_at
        FROM drovane.task t
        WHERE t.queue = $2
            AND t.locked_by IS NULL AND t.waiting_on = 0
            AND t.group_key = g.k
            AND t.run_at <= now()
            AND NOT t.cancel_requested
            AND NOT EXISTS (
                SELECT 1 FROM live_paths p
                JOIN live l ON l.backoff_path = p.backoff_path AND l.backoff_key = t.in_data #> p.backoff_path
            )
        ORDER BY t.priority DESC, t.created_at, t.task_id
        LIMIT 1
        FOR UPDATE SKIP LOCKED
    ) h
    WHERE g.k IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM full_groups fg WHERE fg.group_key = g.k)
), claimed AS (
    UPDATE drovane.task
    SET locked_by = $1, claimed_by = $4, lease_until = now() + $5::int * interval '1 second', attempts = attempts + 1
    WHERE task.task_id = ANY (ARRAY(
        SELECT h.task_id FROM heads h
        ORDER BY h.turn NULLS FIRST, h.priority DESC, h.created_at, h.task_id
        LIMIT least($3::int, (SELECT greatest(r.n, 0) FROM room r))
    ))
      AND NOT EXISTS (SELECT 1 FROM drovane.paused_queue pq WHERE pq.queue = $2)
    RETURNING task.task_id, task.queue, task.created_at, task.in_data, task.attempts, task.group_key
), starts AS (
    INSERT INTO drovane.flow_start(queue, group_key, started_at)
    SELECT $2, CASE WHEN f.rate_per_group THEN c.group_key ELSE '' END, f.at
    FROM claimed c, f
    WHERE f.rate_tasks IS NOT NULL AND NOT (f.rate_per_group AND coalesce(c.group_key, '') = '')
), pruned AS (
    DELETE FROM drovane.flow_start s USING f
    WHERE s.queue = $2 AND s.started_at <= f.since
), turns AS (
    INSERT INTO drovane.flow_group(queue, group_key, last_start)
    SELECT DISTINCT $2, c.group_key, f.at FROM claimed c, f WHERE c.group_key IS NOT NULL
    ON CONFLICT (queue, group_key) DO UPDATE SET last_start = EXCLUDED.last_start
), forgotten AS (
    -- A turn long past is as good as none.
    DELETE FROM drovane.flow_group fg USING f
    WHERE fg.queue = $2 AND fg.last_start < f.at - interval '1 hour'
)
SELECT c.task_id, c.queue, c.created_at, c.in_data, c.attempts,
    coalesce((SELECT q.max_attempts FROM drovane.queue q WHERE q.queue = c.queue), 10)
FROM claimed c
ORDER BY c.task_id

-- name: FlowWake :one
-- Milliseconds until the rate window of the queue (or of one of its groups)
-- that is full lets a start in again; -1 when none is full.
SELECT coalesce((
    SELECT greatest(ceil(extract(epoch FROM min(w.first) + f.rate_per_ms * interval '1 millisecond'
                                             - clock_timestamp()) * 1000), 0)::bigint
    FROM drovane.queue_flow f
    JOIN LATERAL (
        SELECT min(s.started_at) AS first
        FROM drovane.flow_start s
        WHERE s.queue = f.queue AND s.started_at > clock_timestamp() - f.rate_per_ms * interval '1 millisecond'
        GROUP BY s.group_key
        HAVING count(*) >= f.rate_tasks
    ) w ON true
    WHERE f.queue = $1 AND f.rate_tasks IS NOT NULL
    GROUP BY f.rate_per_ms
), -1)::bigint
-- name: WriteProgress :execrows
-- The latest progress of this instance's running tasks, one row per task:
-- written only where the claim is still the run's own (this node, this
-- instance, this attempt), so a report that comes late reaches no later run.
UPDATE drovane.task t
SET progress = u.doc::jsonb
FROM unnest($3::bigint[], $4::bigint[], $5::text[]) AS u(task_id, attempt, doc)
WHERE t.task_id = u.task_id
  AND t.locked_by = $1
  AND t.claimed_by = $2
  AND t.attempts = u.attempt

-- name: RunningProgress :many
-- Running tasks that have reported progress, by id; count(*) OVER () counts
-- them all, also those beyond the limit.
SELECT t.task_id, t.queue, t.attempts, t.progress::text, count(*) OVER ()
FROM drovane.task t
WHERE t.locked_by IS NOT NULL
  AND t.progress IS NOT NULL
ORDER BY t.task_id
LIMIT $1::int
