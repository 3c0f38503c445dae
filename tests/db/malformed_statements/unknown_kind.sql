-- name: Odd :none
SELECT 1
