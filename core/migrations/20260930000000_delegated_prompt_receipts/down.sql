DROP TABLE "TaskDelegationPromptReceipt";
