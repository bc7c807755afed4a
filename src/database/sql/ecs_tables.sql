-- The full table layout of the server database, as a fresh database has it once every
-- creation and update script has run. Creating a database from this script directly
-- gives the same layout. Ids are 16-byte BLOBs (RFC 4122 bytes); integer ids are
-- internal row keys that never leave the database.

-- Resources and types
CREATE TABLE "vms_resource" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "guid" BLOB(16) NULL UNIQUE,
    "parent_guid" BLOB(16),
    "name" VARCHAR(200) NOT NULL,
    "url" VARCHAR(200),
    "xtype_guid" BLOB(16)
);
CREATE UNIQUE INDEX "idx_resource_guid" ON "vms_resource" ("guid");
CREATE INDEX "idx_resource_parent" ON "vms_resource" ("parent_guid");

CREATE TABLE "vms_resource_status" (
    "guid" guid BLOB(16) NOT NULL UNIQUE,
    "status" SMALLINT NOT NULL
);

CREATE TABLE "vms_kvpair" (
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "resource_guid" BLOB(16) NOT NULL,
    "name" varchar(200) NOT NULL,
    "value" varchar(200) NOT NULL
);
CREATE UNIQUE INDEX "idx_kvpair_name" ON "vms_kvpair" ("resource_guid", "name");

CREATE TABLE "vms_resourcetype" (
    "id" integer NOT NULL PRIMARY KEY,
    "name" varchar(200) NOT NULL,
    "description" varchar(200) NULL,
    "manufacture_id" integer NULL,
    "guid" BLOB(16)
);
CREATE UNIQUE INDEX "idx_resourcetype_guid" ON "vms_resourcetype" ("guid");
CREATE INDEX "vms_resourcetype_52094d6e" ON "vms_resourcetype" ("name");
CREATE INDEX "vms_resourcetype_1e476c7c" ON "vms_resourcetype" ("manufacture_id");

CREATE TABLE "vms_resourcetype_parents" (
    "id" integer NOT NULL PRIMARY KEY,
    "from_resourcetype_id" integer NOT NULL,
    "to_resourcetype_id" integer NOT NULL
);
CREATE UNIQUE INDEX "vms_resourcetype_parents_from_resourcetype_id__to_resourcetype_id"
    ON "vms_resourcetype_parents" ("from_resourcetype_id", "to_resourcetype_id");
CREATE INDEX "vms_resourcetype_parents_61c908f2" ON "vms_resourcetype_parents" ("from_resourcetype_id");
CREATE INDEX "vms_resourcetype_parents_6ad72b9f" ON "vms_resourcetype_parents" ("to_resourcetype_id");

CREATE TABLE "vms_propertytype" (
    "id" integer NOT NULL PRIMARY KEY,
    "resource_type_id" integer NOT NULL,
    "name" varchar(200) NOT NULL,
    "default_value" varchar(200) NULL
);

CREATE TABLE "vms_manufacture" (
    "id" integer NOT NULL PRIMARY KEY,
    "name" varchar(200) NOT NULL UNIQUE
);

-- Cameras
CREATE TABLE "vms_camera" (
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
    "prefered_server_id" BLOB(16),
    "group_name" varchar(200) NOT NULL DEFAULT '',
    "failover_priority" integer NOT NULL DEFAULT 2
);

CREATE TABLE "vms_scheduletask" (
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "camera_attrs_id" integer NOT NULL
        REFERENCES "vms_camera_user_attributes" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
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

CREATE TABLE "vms_cameraserveritem" (
    "server_guid" BLOB(16) NOT NULL,
    "timestamp" integer NOT NULL,
    "physical_id" varchar(200) NOT NULL,
    "id" integer PRIMARY KEY AUTOINCREMENT
);
CREATE UNIQUE INDEX "idx_camera_history" ON "vms_cameraserveritem" ("physical_id", "timestamp");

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

-- Servers and storages
CREATE TABLE "vms_server" (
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

CREATE TABLE "vms_server_user_attributes" (
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "server_guid" BLOB(16) NOT NULL UNIQUE,
    "server_name" varchar(200) NOT NULL DEFAULT '',
    "max_cameras" number,
    "redundancy" bool
);

CREATE TABLE "vms_storage" (
    "space_limit" integer NOT NULL,
    "used_for_writing" bool NOT NULL DEFAULT 1,
    "resource_ptr_id" integer PRIMARY KEY AUTOINCREMENT,
    "storage_type" varchar(30)
);

CREATE TABLE "vms_mserver_discovery" (
    "server_id" varchar(40) NOT NULL,
    "url" varchar(200) NOT NULL,
    "ignore" bool false,
    PRIMARY KEY ("server_id", "url")
);

-- Users
CREATE TABLE "auth_user" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "username" varchar(30) NOT NULL,
    "first_name" varchar(30),
    "last_name" varchar(30),
    "email" varchar(75),
    "password" varchar(128) NOT NULL,
    "is_staff" bool NULL,
    "is_active" bool NULL,
    "is_superuser" bool NOT NULL,
    "last_login" datetime NULL,
    "date_joined" datetime NULL
);

CREATE TABLE "vms_userprofile" (
    "user_id" integer NOT NULL UNIQUE,
    "digest" varchar(128) NULL,
    "resource_ptr_id" integer PRIMARY KEY AUTOINCREMENT,
    "rights" integer unsigned NOT NULL DEFAULT 0,
    "crypt_sha512_hash" varchar(128) NOT NULL DEFAULT '',
    "is_ldap" BOOLEAN NOT NULL DEFAULT 0,
    "is_enabled" BOOLEAN NOT NULL DEFAULT 1,
    "realm" varchar(128) NOT NULL DEFAULT 'Vandrel'
);

-- Layouts and video walls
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
    "left" real NOT NULL,
    "display_info" bool NOT NULL DEFAULT 0
);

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

-- Business rules
CREATE TABLE "vms_businessrule" (
    "aggregation_period" integer,
    "action_params" varchar(16384) NOT NULL,
    "event_condition" varchar(16384) NOT NULL,
    "schedule" varchar(16384),
    "system" bool NOT NULL DEFAULT 0,
    "comments" varchar(16384),
    "disabled" bool NOT NULL DEFAULT 0,
    "action_type" smallint NOT NULL,
    "event_state" smallint NOT NULL DEFAULT 0,
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "event_type" smallint NOT NULL,
    "guid" BLOB(16)
);
CREATE UNIQUE INDEX "idx_businessrule_guid" ON "vms_businessrule" ("guid");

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

-- Clients, files, state
CREATE TABLE "vms_client_infos" (
    "guid" BLOB NOT NULL UNIQUE PRIMARY KEY,
    "parent_guid" BLOB NOT NULL,
    "skin" TEXT NULL,
    "systemInfo" TEXT NULL,
    "cpuArchitecture" TEXT NULL,
    "cpuModelName" TEXT NULL,
    "phisicalMemory" integer NULL,
    "openGLVersion" TEXT NULL,
    "openGLVendor" TEXT NULL,
    "openGLRenderer" TEXT NULL,
    "full_version" text,
    "systemRuntime" text
);

CREATE TABLE "vms_storedFiles" (
    "path" VARCHAR PRIMARY KEY,
    "data" BLOB
);

CREATE TABLE "misc_data" (
    "key" VARCHAR(64) NOT NULL,
    "data" BLOB(128)
);
CREATE UNIQUE INDEX "idx_misc_data_key" ON "misc_data" ("key");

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

CREATE TABLE "transaction_sequence" (
    "peer_guid" BLOB(16) NOT NULL,
    "db_guid" BLOB(16) NOT NULL,
    "sequence" INTEGER NOT NULL
);
CREATE UNIQUE INDEX "idx_tran_sequence_key" ON "transaction_sequence" ("peer_guid", "db_guid");

-- Left from the first generation: created, never read.
CREATE TABLE "auth_permission" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" varchar(50) NOT NULL,
    "content_type_id" integer NOT NULL,
    "codename" varchar(100) NOT NULL,
    UNIQUE ("content_type_id", "codename")
);
CREATE INDEX "auth_permission_1bb8f392" ON "auth_permission" ("content_type_id");

CREATE TABLE "south_migrationhistory" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "app_name" varchar(255) NOT NULL,
    "migration" varchar(255) NOT NULL,
    "applied" datetime NOT NULL
);
