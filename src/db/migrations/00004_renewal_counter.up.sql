-- A counter that every renewal of an instance raises. Other instances judge
-- an owner of claims alive while they see it advance, on their own clock,
-- whatever the server's clock says of the lease's end.
ALTER TABLE drovane.instance
    ADD COLUMN renewals bigint DEFAULT 0 NOT NULL;
