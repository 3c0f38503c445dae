DROP INDEX drovane.task_running_id_idx;
DROP INDEX drovane.task_delayed_id_idx;
DROP INDEX drovane.task_waiting_id_idx;
DROP INDEX drovane.task_key_idx;
DROP INDEX drovane.failed_task_task_id_idx;
