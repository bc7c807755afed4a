-- Bookmarks of recorded video and their tags.
CREATE TABLE "vms_camera_bookmark_tag" (
    "name" TEXT NOT NULL UNIQUE PRIMARY KEY
);
CREATE TABLE "vms_bookmark" (
    "guid" BLOB NOT NULL UNIQUE PRIMARY KEY,
    "camera_id" INTEGER NOT NULL,
    "start_time" INTEGER NOT NULL,
    "duration" INTEGER NOT NULL,
    "name" TEXT NULL,
    "description" TEXT NULL,
    "timeout" INTEGER NULL
);
CREATE UNIQUE INDEX "idx_bookmark_guid" ON "vms_bookmark" ("guid");
CREATE INDEX "idx_bookmark_duration" ON "vms_bookmark" ("duration");
CREATE TABLE "vms_bookmark_tag" (
    "bookmark_guid" BLOB NOT NULL,
    "name" TEXT NOT NULL,
    PRIMARY KEY ("bookmark_guid", "name")
);
