-- Migration to the current generation, stage 1: the default rules of this generation,
-- disabled resources removed, resources, layout items and rule links moved aside and
-- recreated with ids as 16-byte BLOBs (the code fills them in next), the new tables.

-- Rules in the action codes of the current generation.
INSERT INTO "vms_businessrule" ("id", "event_type", "event_condition", "event_state", "action_type", "action_params",
        "aggregation_period", "system", "disabled", "comments", "schedule") VALUES
    (10020, 9, '{}', 0, 6, '{}', 21600, 0, 0, NULL, NULL),
    (10021, 10, '{}', 0, 7, '{}', 30, 1, 0, NULL, NULL),
    (10022, 10, '{}', 0, 6, '{}', 21600, 0, 0, NULL, NULL),
    (10023, 10, '{}', 0, 8, '{"userGroup":0}', 30, 0, 0, NULL, NULL);
INSERT INTO "vms_businessrule_action_resources" ("businessrule_id", "resource_id")
    SELECT 10020, 1 WHERE EXISTS (SELECT 1 FROM "vms_resource" WHERE "id" = 1);
INSERT INTO "vms_businessrule_action_resources" ("businessrule_id", "resource_id")
    SELECT 10022, 1 WHERE EXISTS (SELECT 1 FROM "vms_resource" WHERE "id" = 1);

-- Disabled resources go. Layout items on a disabled camera move to an enabled camera with
-- the same physical id; items left without a resource go too.
UPDATE "vms_layoutitem" SET "resource_id" = (
        SELECT c2."resource_ptr_id" FROM "vms_camera" c1
        JOIN "vms_camera" c2 ON c2."physical_id" = c1."physical_id"
        JOIN "vms_resource" r2 ON r2."id" = c2."resource_ptr_id" AND r2."disabled" = 0
        WHERE c1."resource_ptr_id" = "vms_layoutitem"."resource_id" ORDER BY c2."resource_ptr_id" LIMIT 1)
    WHERE "resource_id" IN (SELECT "id" FROM "vms_resource" WHERE "disabled" = 1)
        AND EXISTS (
            SELECT 1 FROM "vms_camera" c1
            JOIN "vms_camera" c2 ON c2."physical_id" = c1."physical_id"
            JOIN "vms_resource" r2 ON r2."id" = c2."resource_ptr_id" AND r2."disabled" = 0
            WHERE c1."resource_ptr_id" = "vms_layoutitem"."resource_id");
DELETE FROM "vms_businessrule_action_resources" WHERE "resource_id" IN (SELECT "id" FROM "vms_resource" WHERE "disabled" = 1);
DELETE FROM "vms_businessrule_event_resources" WHERE "resource_id" IN (SELECT "id" FROM "vms_resource" WHERE "disabled" = 1);
DELETE FROM "vms_scheduletask" WHERE "source_id" IN (SELECT "id" FROM "vms_resource" WHERE "disabled" = 1);
DELETE FROM "vms_camera" WHERE "resource_ptr_id" IN (SELECT "id" FROM "vms_resource" WHERE "disabled" = 1);
DELETE FROM "vms_kvpair" WHERE "resource_id" IN (SELECT "id" FROM "vms_resource" WHERE "disabled" = 1);
DELETE FROM "vms_resource" WHERE "disabled" = 1;
DELETE FROM "vms_layoutitem" WHERE "resource_id" NOT IN (SELECT "id" FROM "vms_resource");

-- Resources with ids as BLOBs.
ALTER TABLE "vms_resource" RENAME TO "vms_resource_tmp";
CREATE TABLE "vms_resource" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "guid" BLOB(16) NULL UNIQUE,
    "parent_guid" BLOB(16),
    "name" VARCHAR(200) NOT NULL,
    "url" VARCHAR(200),
    "xtype_guid" BLOB(16)
);
INSERT INTO "vms_resource" ("id", "name", "url") SELECT "id", "name", "url" FROM "vms_resource_tmp";

CREATE TABLE "vms_resource_status" (
    "guid" guid BLOB(16) NOT NULL UNIQUE,
    "status" SMALLINT NOT NULL
);

-- Layout items refer to resources and to each other by id.
ALTER TABLE "vms_layoutitem" RENAME TO "vms_layoutitem_tmp";
CREATE TABLE "vms_layoutitem" (
    "zoom_bottom" real NOT NULL DEFAULT 0,
    "right" real NOT NULL,
    "uuid" BLOB(16) NOT NULL,
    "zoom_left" real NOT NULL DEFAULT 0,
    "resource_guid" BLOB(16) NOT NULL,
    "zoom_right" real NOT NULL DEFAULT 0,
    "top" real NOT NULL,
    "layout_id" integer NOT NULL,
    "bottom" real NOT NULL,
    "zoom_top" real NOT NULL DEFAULT 0,
    "zoom_target_uuid" BLOB(16),
    "flags" integer NOT NULL,
    "contrast_params" varchar(200),
    "rotation" real NOT NULL,
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "dewarping_params" varchar(200) NULL,
    "left" real NOT NULL
);
INSERT INTO "vms_layoutitem" ("id", "layout_id", "uuid", "resource_guid", "zoom_target_uuid", "left", "top", "right",
        "bottom", "flags", "rotation", "zoom_left", "zoom_top", "zoom_right", "zoom_bottom", "contrast_params",
        "dewarping_params")
    SELECT "id", "layout_id", x'', x'', NULL, "left", "top", "right", "bottom", "flags", "rotation", "zoom_left",
        "zoom_top", "zoom_right", "zoom_bottom", "contrast_params", "dewarping_params"
    FROM "vms_layoutitem_tmp";

-- Layouts no longer name their user: the owner is the parent of the layout's resource.
ALTER TABLE "vms_layout" RENAME TO "vms_layout_tmp";
CREATE TABLE "vms_layout" (
    "resource_ptr_id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "cell_aspect_ratio" REAL NOT NULL DEFAULT -1.0,
    "cell_spacing_height" REAL NOT NULL DEFAULT -1.0,
    "cell_spacing_width" REAL NOT NULL DEFAULT -1.0,
    "user_can_edit" BOOL NOT NULL DEFAULT 0,
    "locked" BOOL NOT NULL DEFAULT 0,
    "background_width" INTEGER NOT NULL DEFAULT 1,
    "background_image_filename" TEXT NULL,
    "background_height" INTEGER NOT NULL DEFAULT 1,
    "background_opacity" REAL NOT NULL
);
INSERT INTO "vms_layout" ("resource_ptr_id", "cell_aspect_ratio", "cell_spacing_height", "cell_spacing_width",
        "user_can_edit", "locked", "background_width", "background_image_filename", "background_height",
        "background_opacity")
    SELECT "resource_ptr_id", "cell_aspect_ratio", "cell_spacing_height", "cell_spacing_width", "user_can_edit",
        "locked", "background_width", "background_image_filename", "background_height", "background_opacity"
    FROM "vms_layout_tmp";
DROP TABLE "vms_layout_tmp";

-- Rule links by id; filled from the copies in stage 2.
ALTER TABLE "vms_businessrule_action_resources" RENAME TO "vms_businessrule_action_resources_tmp";
ALTER TABLE "vms_businessrule_event_resources" RENAME TO "vms_businessrule_event_resources_tmp";
CREATE TABLE "vms_businessrule_action_resources" (
    "businessrule_guid" BLOB(16) NOT NULL,
    "resource_guid" BLOB(16) NOT NULL,
    PRIMARY KEY ("businessrule_guid", "resource_guid")
);
CREATE TABLE "vms_businessrule_event_resources" (
    "businessrule_guid" BLOB(16) NOT NULL,
    "resource_guid" BLOB(16) NOT NULL,
    PRIMARY KEY ("businessrule_guid", "resource_guid")
);

ALTER TABLE "vms_businessrule" ADD "guid" BLOB(16);
ALTER TABLE "vms_resourcetype" ADD "guid" BLOB(16);

-- The camera's device id becomes a parameter; its property type has no default.
INSERT INTO "vms_propertytype" ("id", "resource_type_id", "name", "type", "default_value", "ui", "readonly")
    SELECT max("id") + 1, 6, 'DeviceID', 4, '', 0, 1 FROM "vms_propertytype";

-- The transaction log and the stored files.
CREATE TABLE "transaction_log" (
    "peer_guid" BLOB(16) NOT NULL,
    "db_guid" BLOB(16) NOT NULL,
    "sequence" INTEGER NOT NULL,
    "timestamp" INTEGER NOT NULL,
    "tran_guid" BLOB(16) NOT NULL,
    "tran_data" BLOB NOT NULL
);
CREATE UNIQUE INDEX "idx_transaction_key" ON "transaction_log" ("peer_guid", "db_guid", "sequence");
CREATE UNIQUE INDEX "idx_transaction_hash" ON "transaction_log" ("tran_guid");
CREATE INDEX "idx_transaction_time" ON "transaction_log" ("timestamp");

CREATE TABLE "vms_storedFiles" (
    "path" VARCHAR PRIMARY KEY,
    "data" BLOB
);
