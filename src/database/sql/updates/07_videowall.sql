-- Video walls: the wall, its PCs and their screens, its items and its matrices.
CREATE TABLE "vms_videowall" (
    "autorun" bool NOT NULL DEFAULT 0,
    "resource_ptr_id" integer NOT NULL UNIQUE PRIMARY KEY
);
CREATE TABLE "vms_videowall_pcs" (
    "videowall_guid" BLOB(16) NOT NULL,
    "pc_guid" BLOB(16) NOT NULL,
    PRIMARY KEY ("videowall_guid", "pc_guid")
);
CREATE TABLE "vms_videowall_screen" (
    "pc_guid" BLOB(16) NOT NULL,
    "pc_index" integer NOT NULL,
    "desktop_x" integer NOT NULL,
    "desktop_y" integer NOT NULL,
    "desktop_w" integer NOT NULL,
    "desktop_h" integer NOT NULL,
    "layout_x" integer NOT NULL DEFAULT 0,
    "layout_y" integer NOT NULL DEFAULT 0,
    "layout_w" integer NOT NULL DEFAULT -1,
    "layout_h" integer NOT NULL DEFAULT -1,
    PRIMARY KEY ("pc_guid", "pc_index")
);
CREATE TABLE "vms_videowall_item" (
    "guid" BLOB(16) NOT NULL UNIQUE PRIMARY KEY,
    "pc_guid" BLOB(16) NOT NULL,
    "layout_guid" BLOB(16) NOT NULL,
    "videowall_guid" BLOB(16) NOT NULL,
    "name" VARCHAR(200) NOT NULL,
    "snap_left" integer NOT NULL,
    "snap_top" integer NOT NULL,
    "snap_right" integer NOT NULL,
    "snap_bottom" integer NOT NULL
);
CREATE UNIQUE INDEX "idx_videowall_item_guid" ON "vms_videowall_item" ("guid");
CREATE TABLE "vms_videowall_matrix" (
    "guid" BLOB(16) NOT NULL UNIQUE PRIMARY KEY,
    "videowall_guid" BLOB(16) NOT NULL,
    "name" VARCHAR(200) NOT NULL
);
CREATE TABLE "vms_videowall_matrix_items" (
    "matrix_guid" BLOB(16) NOT NULL,
    "item_guid" BLOB(16) NOT NULL,
    "layout_guid" BLOB(16) NOT NULL,
    PRIMARY KEY ("matrix_guid", "item_guid", "layout_guid")
);
-- Its id is set by the code after this script (the type-id rule).
INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id")
    SELECT max("id") + 1, 'Videowall', NULL, NULL FROM "vms_resourcetype";
