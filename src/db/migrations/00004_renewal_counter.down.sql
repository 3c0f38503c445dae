ALTER TABLE drovane.instance
    DROP COLUMN renewals;
