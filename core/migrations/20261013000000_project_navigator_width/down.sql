ALTER TABLE "AppSettings" DROP COLUMN "project_navigator_width";
