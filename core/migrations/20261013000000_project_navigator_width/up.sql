-- 0 keeps the Projects navigator on its responsive default width.
ALTER TABLE "AppSettings" ADD COLUMN "project_navigator_width" INTEGER NOT NULL DEFAULT 0;
