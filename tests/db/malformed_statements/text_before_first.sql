SELECT 0;

-- name: Late :one
SELECT 1
