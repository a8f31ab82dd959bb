-- Records that a prompt with an idempotency key was queued for a delegation (the queue item), so
-- that a repeated submission is queued once.
CREATE TABLE "TaskDelegationPromptReceipt" (
    "task_delegation_id" TEXT NOT NULL REFERENCES "TaskDelegation" ("id") ON DELETE CASCADE,
    "idempotency_key"    TEXT NOT NULL,
    "queue_item_id"      TEXT NOT NULL,
    "submitted_at"       TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY ("task_delegation_id", "idempotency_key")
);
