-- Migration to the current generation, stage 2: links and statuses by id from the copies
-- of stage 1, servers with their new columns, misc_data in place of settings, property
-- types reduced to their defaults, parameters keyed by resource id.

INSERT OR IGNORE INTO "vms_businessrule_action_resources" ("businessrule_guid", "resource_guid")
    SELECT br."guid", r."guid" FROM "vms_businessrule_action_resources_tmp" t
    JOIN "vms_businessrule" br ON br."id" = t."businessrule_id"
    JOIN "vms_resource" r ON r."id" = t."resource_id";
INSERT OR IGNORE INTO "vms_businessrule_event_resources" ("businessrule_guid", "resource_guid")
    SELECT br."guid", r."guid" FROM "vms_businessrule_event_resources_tmp" t
    JOIN "vms_businessrule" br ON br."id" = t."businessrule_id"
    JOIN "vms_resource" r ON r."id" = t."resource_id";
DROP TABLE "vms_businessrule_action_resources_tmp";
DROP TABLE "vms_businessrule_event_resources_tmp";

INSERT OR REPLACE INTO "vms_resource_status" ("guid", "status")
    SELECT r."guid", t."status" FROM "vms_resource_tmp" t JOIN "vms_resource" r ON r."id" = t."id";

-- Parameters keyed by the resource's id (the old resource rows are still at hand).
ALTER TABLE "vms_kvpair" RENAME TO "vms_kvpair_tmp";
CREATE TABLE "vms_kvpair" (
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "resource_guid" BLOB(16) NOT NULL,
    "name" varchar(200) NOT NULL,
    "value" varchar(200) NOT NULL
);
CREATE UNIQUE INDEX "idx_kvpair_name" ON "vms_kvpair" ("resource_guid", "name");
INSERT OR REPLACE INTO "vms_kvpair" ("resource_guid", "name", "value")
    SELECT r."guid", kv."name", kv."value" FROM "vms_kvpair_tmp" kv JOIN "vms_resource" r ON r."id" = kv."resource_id"
    ORDER BY kv."id";
DROP TABLE "vms_kvpair_tmp";

DROP TABLE "vms_resource_tmp";
DROP TABLE "vms_layoutitem_tmp";

CREATE UNIQUE INDEX "idx_businessrule_guid" ON "vms_businessrule" ("guid");
CREATE UNIQUE INDEX "idx_resourcetype_guid" ON "vms_resourcetype" ("guid");
CREATE UNIQUE INDEX "idx_resource_guid" ON "vms_resource" ("guid");
CREATE INDEX "idx_resource_parent" ON "vms_resource" ("parent_guid");

ALTER TABLE "vms_server" RENAME TO "vms_server_tmp";
CREATE TABLE "vms_server" (
    "api_url" varchar(200) NOT NULL,
    "auth_key" varchar(1024),
    "version" varchar(1024),
    "net_addr_list" varchar(1024),
    "resource_ptr_id" integer,
    "panic_mode" smallint NOT NULL,
    "flags" number,
    "system_info" varchar(1024),
    "max_cameras" number,
    "redundancy" bool,
    "system_name" varchar(1024),
    PRIMARY KEY ("resource_ptr_id")
);
INSERT INTO "vms_server" ("api_url", "auth_key", "version", "net_addr_list", "resource_ptr_id", "panic_mode", "flags",
        "system_info", "max_cameras", "redundancy", "system_name")
    SELECT "api_url", "auth_key", "version", "net_addr_list", "resource_ptr_id", "panic_mode", 0, '', 0, 0, ''
    FROM "vms_server_tmp";
DROP TABLE "vms_server_tmp";

CREATE TABLE "misc_data" (
    "key" VARCHAR(64) NOT NULL,
    "data" BLOB(128)
);
CREATE UNIQUE INDEX "idx_misc_data_key" ON "misc_data" ("key");
DROP TABLE "vms_setting";

ALTER TABLE "vms_propertytype" RENAME TO "vms_propertytype_tmp";
CREATE TABLE "vms_propertytype" (
    "id" integer NOT NULL PRIMARY KEY,
    "resource_type_id" integer NOT NULL,
    "name" varchar(200) NOT NULL,
    "default_value" varchar(200) NULL
);
INSERT INTO "vms_propertytype" ("id", "resource_type_id", "name", "default_value")
    SELECT "id", "resource_type_id", "name", "default_value" FROM "vms_propertytype_tmp"
    WHERE "default_value" IS NOT NULL AND "default_value" != '';
DROP TABLE "vms_propertytype_tmp";

DROP TABLE "vms_property";
