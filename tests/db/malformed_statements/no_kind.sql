-- name: NoKind
SELECT 1
