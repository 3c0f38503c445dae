-- Flow control across the fleet: each limited queue's limits, the group of
-- each task, the starts within a rate window and the turns of fair groups.

-- One row per limited queue, kept by every node that serves it as its
-- configuration says at start; the claims of the queue read their limits
-- here, so that every node applies the same ones, and lock this row, so that
-- the claims of the queue take turns and each sees what the one before it
-- claimed.
CREATE TABLE drovane.queue_flow (
    queue text PRIMARY KEY,
    group_path text[] CHECK (cardinality(group_path) BETWEEN 1 AND 32),
    concurrency_per_group integer CHECK (concurrency_per_group BETWEEN 1 AND 10000),
    rate_tasks integer CHECK (rate_tasks BETWEEN 1 AND 10000),
    rate_per_ms bigint CHECK (rate_per_ms BETWEEN 1 AND 86400000),
    rate_per_group boolean NOT NULL DEFAULT false,
    fair boolean NOT NULL DEFAULT false,
    updated_at timestamp with time zone NOT NULL DEFAULT now(),
    CHECK ((rate_tasks IS NULL) = (rate_per_ms IS NULL))
);

-- The group of a task: the text of the value at its queue's group path
-- (long values by their digest, so that an index entry stays small); the
-- empty text when the input has no value there (JSON null counts as none),
-- which no limit of a group holds back; null when the queue has no groups.
ALTER TABLE drovane.task ADD COLUMN group_key text;

CREATE FUNCTION drovane.flow_group_key(v jsonb) RETURNS text
LANGUAGE sql
IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT CASE
        WHEN v IS NULL OR jsonb_typeof(v) = 'null' THEN ''
        WHEN octet_length(v::text) <= 200 THEN v::text
        ELSE 'md5:' || md5(v::text)
    END
$$;

-- Set on every insert from the queue's row, whatever the producer wrote.
CREATE FUNCTION drovane.task_group_key() RETURNS trigger
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    NEW.group_key := (SELECT drovane.flow_group_key(NEW.in_data #> f.group_path)
                      FROM drovane.queue_flow f
                      WHERE f.queue = NEW.queue AND f.group_path IS NOT NULL);
    RETURN NEW;
END
$$;
REVOKE ALL ON FUNCTION drovane.task_group_key() FROM PUBLIC;
CREATE TRIGGER task_group_key BEFORE INSERT ON drovane.task
    FOR EACH ROW EXECUTE FUNCTION drovane.task_group_key();

-- The tasks of each group that run (counted by every claim of the queue),
-- and the due tasks of each group in claim order (the fair claim's turns).
CREATE INDEX task_flow_running_idx ON drovane.task(queue, group_key)
    WHERE (locked_by IS NOT NULL AND group_key <> '');
CREATE INDEX task_flow_group_idx ON drovane.task(queue, group_key, priority DESC, created_at, task_id)
    WHERE (locked_by IS NULL AND waiting_on = 0 AND group_key IS NOT NULL);

-- A task of a group that ends or goes back frees a place of its group:
-- the queue's workers on every node are told, so that a claim held back by
-- the group's limit looks again.
CREATE FUNCTION drovane.flow_place_freed() RETURNS trigger
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM pg_notify(OLD.queue, '');
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION drovane.flow_place_freed() FROM PUBLIC;
CREATE TRIGGER task_flow_ended AFTER DELETE ON drovane.task
    FOR EACH ROW WHEN (OLD.locked_by IS NOT NULL AND OLD.group_key <> '')
    EXECUTE FUNCTION drovane.flow_place_freed();
CREATE TRIGGER task_flow_released AFTER UPDATE OF locked_by ON drovane.task
    FOR EACH ROW WHEN (OLD.locked_by IS NOT NULL AND NEW.locked_by IS NULL AND OLD.group_key <> '')
    EXECUTE FUNCTION drovane.flow_place_freed();

-- The starts within a queue's rate window: group_key is the task's group
-- with a limit per group, else the empty text. A claim of the queue adds
-- its starts and removes those that have left the window.
CREATE TABLE drovane.flow_start (
    queue text NOT NULL,
    group_key text NOT NULL,
    started_at timestamp with time zone NOT NULL
);
CREATE INDEX flow_start_group_idx ON drovane.flow_start(queue, group_key, started_at);
CREATE INDEX flow_start_at_idx ON drovane.flow_start(queue, started_at);

-- The last start of each group of a fair queue ('' for the tasks without a
-- group); the group whose turn is longest ago goes first, one that has none
-- before all.
CREATE TABLE drovane.flow_group (
    queue text NOT NULL,
    group_key text NOT NULL,
    last_start timestamp with time zone NOT NULL,
    PRIMARY KEY (queue, group_key)
);
CREATE INDEX flow_group_last_idx ON drovane.flow_group(queue, last_start);

GRANT ALL PRIVILEGES ON TABLE drovane.queue_flow, drovane.flow_start, drovane.flow_group TO drovane;
