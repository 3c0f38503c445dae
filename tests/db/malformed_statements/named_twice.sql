-- name: Twice :one
SELECT 1

-- name: Twice :exec
SELECT 2
