-- What a command printed on standard output when it was not taken as a
-- result (reason 'invalid output'), kept beside its standard error instead of
-- inside it: the first 64 KiB of the output, and why it was refused. Null in
-- every other failure row.
ALTER TABLE drovane.failed_task
    ADD COLUMN output text,
    ADD COLUMN output_error text;

-- Rows written before kept the output in the log, after a line
-- "--- standard output, not taken as a result (why) ---" (or "(why), its
-- first N of M bytes ---"): the log goes back to the standard error alone.
-- Every quantifier is non-greedy, so the first marker at the start of a line
-- ends the log and the first ") ---" or "), its first ..." ends the why.
UPDATE drovane.failed_task f
SET log = m.parts[1], output_error = m.parts[2], output = m.parts[3]
FROM (
    SELECT id, regexp_match(
        log,
        '^((?:.*?\n)??)--- standard output, not taken as a result \((.*?)\)(?:, its first [0-9]+ of [0-9]+ bytes)?? ---\n(.*?)$'
    ) AS parts
    FROM drovane.failed_task
    WHERE reason = 'invalid output'
) m
WHERE f.id = m.id
  AND m.parts IS NOT NULL;
