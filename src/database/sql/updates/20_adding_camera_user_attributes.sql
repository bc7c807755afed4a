-- What a user sets on a camera or a server moves to tables of its own, keyed by the
-- camera's or server's id; the camera's login and password become its parameter
-- "credentials".
CREATE TABLE "vms_camera_user_attributes" (
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "camera_guid" BLOB(16) NOT NULL UNIQUE,
    "camera_name" varchar(200) NOT NULL DEFAULT '',
    "audio_enabled" bool NOT NULL DEFAULT '0',
    "control_enabled" bool NOT NULL DEFAULT '0',
    "region" varchar(1024) NOT NULL DEFAULT '',
    "schedule_enabled" bool NOT NULL DEFAULT '0',
    "motion_type" smallint NOT NULL DEFAULT '0',
    "secondary_quality" smallint NOT NULL DEFAULT '1',
    "dewarping_params" varchar(200),
    "min_archive_days" number,
    "max_archive_days" number,
    "prefered_server_id" BLOB(16)
);
INSERT INTO "vms_camera_user_attributes" ("id", "camera_guid", "camera_name", "audio_enabled", "control_enabled",
        "region", "schedule_enabled", "motion_type", "secondary_quality", "dewarping_params", "min_archive_days",
        "max_archive_days", "prefered_server_id")
    SELECT c."resource_ptr_id", r."guid", r."name", c."audio_enabled", c."control_enabled", c."region",
        c."schedule_enabled", c."motion_type", c."secondary_quality", c."dewarping_params", c."min_archive_days",
        c."max_archive_days", c."prefered_server_id"
    FROM "vms_camera" c JOIN "vms_resource" r ON r."id" = c."resource_ptr_id";

INSERT OR REPLACE INTO "vms_kvpair" ("resource_guid", "name", "value")
    SELECT r."guid", 'credentials', c."login" || ':' || c."password"
    FROM "vms_camera" c JOIN "vms_resource" r ON r."id" = c."resource_ptr_id"
    WHERE c."login" != '' OR c."password" != '';

-- Schedules belong to the attributes row (whose id is the camera row's id).
CREATE TABLE "vms_scheduletask_new" (
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "camera_attrs_id" integer NOT NULL,
    "start_time" integer NOT NULL,
    "end_time" integer NOT NULL,
    "do_record_audio" bool NOT NULL,
    "record_type" smallint NOT NULL,
    "day_of_week" smallint NOT NULL,
    "before_threshold" integer NOT NULL,
    "after_threshold" integer NOT NULL,
    "stream_quality" smallint NOT NULL,
    "fps" integer NOT NULL
);
INSERT INTO "vms_scheduletask_new" ("id", "camera_attrs_id", "start_time", "end_time", "do_record_audio",
        "record_type", "day_of_week", "before_threshold", "after_threshold", "stream_quality", "fps")
    SELECT "id", "source_id", "start_time", "end_time", "do_record_audio", "record_type", "day_of_week",
        "before_threshold", "after_threshold", "stream_quality", "fps"
    FROM "vms_scheduletask";
DROP TABLE "vms_scheduletask";
ALTER TABLE "vms_scheduletask_new" RENAME TO "vms_scheduletask";

CREATE TABLE "vms_camera_new" (
    "resource_ptr_id" integer PRIMARY KEY,
    "vendor" varchar(200) NOT NULL DEFAULT '',
    "manually_added" bool NOT NULL DEFAULT '0',
    "group_name" varchar(200) NOT NULL DEFAULT '',
    "group_id" varchar(200) NOT NULL DEFAULT '',
    "mac" varchar(200) NOT NULL,
    "model" varchar(200) NOT NULL DEFAULT '',
    "status_flags" integer NOT NULL DEFAULT '0',
    "physical_id" varchar(200) NOT NULL DEFAULT ''
);
INSERT INTO "vms_camera_new" ("resource_ptr_id", "vendor", "manually_added", "group_name", "group_id", "mac", "model",
        "status_flags", "physical_id")
    SELECT "resource_ptr_id", "vendor", "manually_added", "group_name", "group_id", "mac", "model", "status_flags",
        "physical_id"
    FROM "vms_camera";
DROP TABLE "vms_camera";
ALTER TABLE "vms_camera_new" RENAME TO "vms_camera";

CREATE TABLE "vms_server_user_attributes" (
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "server_guid" BLOB(16) NOT NULL UNIQUE,
    "server_name" varchar(200) NOT NULL DEFAULT '',
    "max_cameras" number,
    "redundancy" bool
);
INSERT INTO "vms_server_user_attributes" ("server_guid", "server_name", "max_cameras", "redundancy")
    SELECT r."guid", r."name", s."max_cameras", s."redundancy"
    FROM "vms_server" s JOIN "vms_resource" r ON r."id" = s."resource_ptr_id";

CREATE TABLE "vms_server_new" (
    "api_url" varchar(200) NOT NULL,
    "auth_key" varchar(1024),
    "version" varchar(1024),
    "net_addr_list" varchar(1024),
    "resource_ptr_id" integer,
    "panic_mode" smallint NOT NULL,
    "flags" number,
    "system_info" varchar(1024),
    "system_name" varchar(1024),
    PRIMARY KEY ("resource_ptr_id")
);
INSERT INTO "vms_server_new" ("api_url", "auth_key", "version", "net_addr_list", "resource_ptr_id", "panic_mode",
        "flags", "system_info", "system_name")
    SELECT "api_url", "auth_key", "version", "net_addr_list", "resource_ptr_id", "panic_mode", "flags", "system_info",
        "system_name"
    FROM "vms_server";
DROP TABLE "vms_server";
ALTER TABLE "vms_server_new" RENAME TO "vms_server";
