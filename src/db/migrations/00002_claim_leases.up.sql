-- Claim leases: every process run registers an instance of its host's node;
-- a claim records the claiming instance and when its lease ends, so that the
-- tasks of a process that died can be told apart from those of a live sibling
-- on the same host and given back.
CREATE TABLE drovane.instance (
    instance_id bigserial PRIMARY KEY,
    node_id bigint NOT NULL REFERENCES drovane.node(node_id),
    created_at timestamp with time zone DEFAULT now() NOT NULL,
    pid int NOT NULL,
    lease_seconds int NOT NULL,
    renewed_at timestamp with time zone DEFAULT now() NOT NULL,
    stopped_at timestamp with time zone
);

ALTER TABLE drovane.task
    ADD COLUMN claimed_by bigint,
    ADD COLUMN lease_until timestamp with time zone;
CREATE INDEX task_lease_until_idx ON drovane.task(lease_until) WHERE (locked_by IS NOT NULL);

-- Why a run failed, and the command's exit status when it exited.
ALTER TABLE drovane.failed_task
    ADD COLUMN exit_status int,
    ADD COLUMN reason text;

-- Finding the end of the live back-off windows.
CREATE INDEX task_backoff_until_idx ON drovane.task_backoff(until);

GRANT ALL PRIVILEGES ON TABLE drovane.instance TO drovane;
GRANT ALL PRIVILEGES ON SEQUENCE drovane.instance_instance_id_seq TO drovane;
