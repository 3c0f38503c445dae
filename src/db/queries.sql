-- name: UpsertNode :one
INSERT INTO drovane.node(
    hostname, ip_address, up
) VALUES(
    $1, $2, true
)
ON CONFLICT (hostname) DO UPDATE
SET
    heartbeat_at = now(),
    ip_address = $2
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
UPDATE drovane.task
SET locked_by = $1, attempts = attempts + 1
WHERE task.task_id = (
    SELECT
        t.task_id
    FROM drovane.task t

    WHERE t.queue = $2
       AND NOT EXISTS (SELECT 1 FROM drovane.task_backoff tb WHERE t.in_data #> tb.backoff_path = tb.backoff_key AND tb.until > now())
       AND t.locked_by IS NULL
    ORDER BY created_at asc
    LIMIT $3::int
    FOR UPDATE SKIP LOCKED
)
RETURNING task_id, queue, created_at, in_data

-- name: CreateCompletedTask :exec
INSERT INTO drovane.completed_task(
    task_id, queue, task_created_at, in_data, out_data, log, attempts, node_id
)
SELECT
  t.task_id, t.queue, t.created_at, t.in_data, $1::jsonb, $2, t.attempts, t.locked_by
FROM drovane.task t
WHERE t.task_id = $3

-- name: DeleteTask :exec
DELETE FROM drovane.task
WHERE task_id = $1

-- name: CreateTask :one
INSERT INTO drovane.task(
    queue, in_data
)
VALUES(
    $1, $2::jsonb
)
RETURNING task_id

-- name: NotifyChannel :exec
SELECT pg_notify(
    $1,
    ''
)

-- name: CreateTaskFailure :exec
INSERT INTO drovane.failed_task(
    task_id, queue, task_created_at, in_data, log, attempts, node_id
)
SELECT
    t.task_id, t.queue, t.created_at, t.in_data, $1, t.attempts, t.locked_by
FROM drovane.task t
WHERE t.task_id = $2

-- name: ReleaseTask :exec
UPDATE drovane.task
SET locked_by = null
WHERE task_id = $1
  AND locked_by = $2

-- name: TaskSetBackoff :exec
INSERT INTO drovane.task_backoff(
queue, backoff_path, backoff_key, until
) SELECT
    q.queue, q.backoff_path, t.in_data #> q.backoff_path, now() + q.backoff_int
FROM drovane.task t
JOIN drovane.queue q ON t.queue = q.queue
WHERE t.task_id = $1
  AND t.in_data #> q.backoff_path IS NOT NULL

-- name: TransactionStatus :one
SELECT pg_xact_status($1::xid8)
