-- The latest progress that a running task's command reported, one JSON
-- object, written by the node that runs it (at most once a second) and gone
-- with the row when the task ends. A new claim starts without it.
ALTER TABLE drovane.task
    ADD COLUMN progress jsonb,
    ADD CONSTRAINT task_progress_is_small_object
        CHECK (progress IS NULL OR (jsonb_typeof(progress) = 'object' AND octet_length(progress::text) <= 16384));
