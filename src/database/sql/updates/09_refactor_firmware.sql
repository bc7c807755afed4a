-- The firmware becomes a camera parameter; the disabled flags become enabled flags.
INSERT OR REPLACE INTO "vms_kvpair" ("resource_guid", "name", "value")
    SELECT r."guid", 'firmware', c."firmware" FROM "vms_camera" c JOIN "vms_resource" r ON r."id" = c."resource_ptr_id"
    WHERE c."firmware" != '';
CREATE TABLE "vms_camera_new" (
    "resource_ptr_id" integer NOT NULL PRIMARY KEY,
    "physical_id" varchar(200) NOT NULL DEFAULT '',
    "mac" varchar(200) NOT NULL,
    "login" varchar(200) NOT NULL DEFAULT '',
    "password" varchar(200) NOT NULL DEFAULT '',
    "region" varchar(1024) NOT NULL DEFAULT '',
    "schedule_enabled" bool NOT NULL DEFAULT '0',
    "audio_enabled" bool NOT NULL DEFAULT '0',
    "motion_type" smallint NOT NULL DEFAULT '0',
    "manually_added" bool NOT NULL DEFAULT '0',
    "vendor" varchar(200) NOT NULL DEFAULT '',
    "secondary_quality" smallint NOT NULL DEFAULT '1',
    "status_flags" integer NOT NULL DEFAULT '0',
    "control_enabled" bool NOT NULL DEFAULT '0',
    "dewarping_params" varchar(200),
    "group_name" varchar(200) NOT NULL DEFAULT '',
    "group_id" varchar(200) NOT NULL DEFAULT '',
    "model" varchar(200) NOT NULL DEFAULT ''
);
INSERT INTO "vms_camera_new" ("resource_ptr_id", "physical_id", "mac", "login", "password", "region",
        "schedule_enabled", "audio_enabled", "motion_type", "manually_added", "vendor", "secondary_quality",
        "status_flags", "control_enabled", "dewarping_params", "group_name", "group_id", "model")
    SELECT "resource_ptr_id", "physical_id", "mac", "login", "password", "region", NOT "schedule_disabled",
        "audio_enabled", "motion_type", "manually_added", "vendor", "secondary_quality", "status_flags",
        NOT "control_disabled", "dewarping_params", "group_name", "group_id", "model"
    FROM "vms_camera";
DROP TABLE "vms_camera";
ALTER TABLE "vms_camera_new" RENAME TO "vms_camera";
