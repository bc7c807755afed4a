-- The first generation of the server database, as the oldest servers created it: integer
-- row ids everywhere, ids of resources as text, settings and properties in tables of
-- their own. A new database starts from here and is brought to the current layout by the
-- migration stages and the numbered updates, exactly as an old database is.

-- Web-framework tables of the first generation; the migration drops them.
CREATE TABLE "django_content_type" (
    "id" integer NOT NULL PRIMARY KEY,
    "name" varchar(100) NOT NULL,
    "app_label" varchar(100) NOT NULL,
    "model" varchar(100) NOT NULL,
    UNIQUE ("app_label", "model")
);
CREATE TABLE "django_session" (
    "session_key" varchar(40) NOT NULL PRIMARY KEY,
    "session_data" text NOT NULL,
    "expire_date" datetime NOT NULL
);
CREATE TABLE "django_site" (
    "id" integer NOT NULL PRIMARY KEY,
    "domain" varchar(100) NOT NULL,
    "name" varchar(50) NOT NULL
);
CREATE TABLE "django_admin_log" (
    "id" integer NOT NULL PRIMARY KEY,
    "action_time" datetime NOT NULL,
    "user_id" integer NOT NULL,
    "content_type_id" integer,
    "object_id" text,
    "object_repr" varchar(200) NOT NULL,
    "action_flag" smallint unsigned NOT NULL,
    "change_message" text NOT NULL
);
CREATE TABLE "piston_nonce" (
    "id" integer NOT NULL PRIMARY KEY,
    "token_key" varchar(18) NOT NULL,
    "consumer_key" varchar(18) NOT NULL,
    "key" varchar(255) NOT NULL
);
CREATE TABLE "piston_consumer" (
    "id" integer NOT NULL PRIMARY KEY,
    "name" varchar(255) NOT NULL,
    "description" text NOT NULL,
    "key" varchar(18) NOT NULL,
    "secret" varchar(32) NOT NULL,
    "status" varchar(16) NOT NULL,
    "user_id" integer
);
CREATE TABLE "piston_token" (
    "id" integer NOT NULL PRIMARY KEY,
    "key" varchar(18) NOT NULL,
    "secret" varchar(32) NOT NULL,
    "verifier" varchar(10) NOT NULL,
    "token_type" integer NOT NULL,
    "timestamp" integer NOT NULL,
    "is_approved" bool NOT NULL,
    "user_id" integer,
    "consumer_id" integer NOT NULL,
    "callback" varchar(255),
    "callback_confirmed" bool NOT NULL
);
CREATE TABLE "auth_group" (
    "id" integer NOT NULL PRIMARY KEY,
    "name" varchar(80) NOT NULL UNIQUE
);
CREATE TABLE "auth_group_permissions" (
    "id" integer NOT NULL PRIMARY KEY,
    "group_id" integer NOT NULL,
    "permission_id" integer NOT NULL,
    UNIQUE ("group_id", "permission_id")
);
CREATE TABLE "auth_user_groups" (
    "id" integer NOT NULL PRIMARY KEY,
    "user_id" integer NOT NULL,
    "group_id" integer NOT NULL,
    UNIQUE ("user_id", "group_id")
);
CREATE TABLE "auth_user_user_permissions" (
    "id" integer NOT NULL PRIMARY KEY,
    "user_id" integer NOT NULL,
    "permission_id" integer NOT NULL,
    UNIQUE ("user_id", "permission_id")
);
CREATE TABLE "vms_localresource" (
    "resource_ptr_id" integer NOT NULL PRIMARY KEY
);

-- Kept by every later generation, never read.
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

-- Users: the account (auth_user) and the profile that ties it to its resource row.
CREATE TABLE "auth_user" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "username" varchar(30) NOT NULL UNIQUE,
    "first_name" varchar(30) NOT NULL,
    "last_name" varchar(30) NOT NULL,
    "email" varchar(75) NOT NULL,
    "password" varchar(128) NOT NULL,
    "is_staff" bool NOT NULL,
    "is_active" bool NOT NULL,
    "is_superuser" bool NOT NULL,
    "last_login" datetime NOT NULL,
    "date_joined" datetime NOT NULL
);
CREATE TABLE "vms_userprofile" (
    "user_id" integer NOT NULL UNIQUE,
    "digest" varchar(128) NULL,
    "resource_ptr_id" integer PRIMARY KEY AUTOINCREMENT,
    "rights" integer unsigned NOT NULL DEFAULT 0
);

-- Resource types.
CREATE TABLE "vms_manufacture" (
    "id" integer NOT NULL PRIMARY KEY,
    "name" varchar(200) NOT NULL UNIQUE
);
CREATE TABLE "vms_resourcetype" (
    "id" integer NOT NULL PRIMARY KEY,
    "name" varchar(200) NOT NULL,
    "description" varchar(200) NULL,
    "manufacture_id" integer NULL
);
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
    "type" smallint NOT NULL,
    "min" integer NULL,
    "max" integer NULL,
    "step" integer NULL,
    "values" varchar(200) NULL,
    "ui_values" varchar(200) NULL,
    "default_value" varchar(200) NULL,
    "netHelper" varchar(200) NULL,
    "group" varchar(200) NULL,
    "sub_group" varchar(200) NULL,
    "description" varchar(200) NULL,
    "ui" bool NOT NULL,
    "readonly" bool NOT NULL
);

-- Resources: ids as text, links by integer row id, status and the disabled flag in the row.
CREATE TABLE "vms_resource" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "guid" varchar(40) NULL,
    "parent_id" integer NULL,
    "name" varchar(200) NOT NULL,
    "url" varchar(200) NULL,
    "xtype_id" integer NOT NULL,
    "status" smallint NOT NULL DEFAULT 0,
    "disabled" bool NOT NULL DEFAULT 0
);
CREATE TABLE "vms_property" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "resource_id" integer NOT NULL,
    "property_type_id" integer NOT NULL,
    "value" varchar(200) NOT NULL
);
CREATE TABLE "vms_kvpair" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "resource_id" integer NOT NULL,
    "name" varchar(200) NOT NULL,
    "value" varchar(200) NOT NULL
);
CREATE TABLE "vms_setting" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" varchar(200) NOT NULL UNIQUE,
    "value" varchar(200) NOT NULL
);

-- Cameras, their schedules and their history.
CREATE TABLE "vms_camera" (
    "resource_ptr_id" integer NOT NULL PRIMARY KEY,
    "physical_id" varchar(200) NOT NULL DEFAULT '',
    "mac" varchar(200) NOT NULL,
    "login" varchar(200) NOT NULL DEFAULT '',
    "password" varchar(200) NOT NULL DEFAULT '',
    "firmware" varchar(200) NOT NULL DEFAULT '',
    "region" varchar(1024) NOT NULL DEFAULT '',
    "schedule_disabled" bool NOT NULL DEFAULT '1',
    "audio_enabled" bool NOT NULL DEFAULT '0',
    "motion_type" smallint NOT NULL DEFAULT '0',
    "manually_added" bool NOT NULL DEFAULT '0',
    "vendor" varchar(200) NOT NULL DEFAULT '',
    "secondary_quality" smallint NOT NULL DEFAULT '1',
    "status_flags" integer NOT NULL DEFAULT '0',
    "control_disabled" bool NOT NULL DEFAULT '0',
    "dewarping_params" varchar(200),
    "group_name" varchar(200) NOT NULL DEFAULT '',
    "group_id" varchar(200) NOT NULL DEFAULT '',
    "model" varchar(200) NOT NULL DEFAULT ''
);
CREATE TABLE "vms_scheduletask" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "source_id" integer NOT NULL,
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
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "physical_id" varchar(200) NOT NULL,
    "server_guid" varchar(40) NOT NULL,
    "timestamp" integer NOT NULL
);

-- Servers and storages.
CREATE TABLE "vms_server" (
    "resource_ptr_id" integer NOT NULL PRIMARY KEY,
    "api_url" varchar(200) NOT NULL,
    "auth_key" varchar(1024),
    "version" varchar(1024),
    "net_addr_list" varchar(1024),
    "panic_mode" smallint NOT NULL DEFAULT 0
);
CREATE TABLE "vms_storage" (
    "space_limit" integer NOT NULL,
    "used_for_writing" bool NOT NULL DEFAULT 1,
    "resource_ptr_id" integer PRIMARY KEY AUTOINCREMENT
);

-- Layouts belong to a user by its account id.
CREATE TABLE "vms_layout" (
    "resource_ptr_id" integer NOT NULL PRIMARY KEY,
    "user_id" integer NOT NULL,
    "cell_aspect_ratio" real NOT NULL DEFAULT -1.0,
    "cell_spacing_height" real NOT NULL DEFAULT -1.0,
    "cell_spacing_width" real NOT NULL DEFAULT -1.0,
    "user_can_edit" bool NOT NULL DEFAULT 0,
    "locked" bool NOT NULL DEFAULT 0,
    "background_width" integer NOT NULL DEFAULT 1,
    "background_image_filename" text NULL,
    "background_height" integer NOT NULL DEFAULT 1,
    "background_opacity" real NOT NULL DEFAULT 0.7
);
CREATE TABLE "vms_layoutitem" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "layout_id" integer NOT NULL,
    "resource_id" integer NOT NULL,
    "uuid" varchar(40) NOT NULL DEFAULT '',
    "zoom_target_uuid" varchar(40) NULL,
    "left" real NOT NULL,
    "top" real NOT NULL,
    "right" real NOT NULL,
    "bottom" real NOT NULL,
    "flags" integer NOT NULL,
    "rotation" real NOT NULL,
    "zoom_left" real NOT NULL DEFAULT 0,
    "zoom_top" real NOT NULL DEFAULT 0,
    "zoom_right" real NOT NULL DEFAULT 0,
    "zoom_bottom" real NOT NULL DEFAULT 0,
    "contrast_params" varchar(200) NULL,
    "dewarping_params" varchar(200) NULL
);

-- Business rules and the resources they watch and act on.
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
    "event_type" smallint NOT NULL
);
CREATE TABLE "vms_businessrule_action_resources" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "businessrule_id" integer NOT NULL,
    "resource_id" integer NOT NULL,
    UNIQUE ("businessrule_id", "resource_id")
);
CREATE TABLE "vms_businessrule_event_resources" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "businessrule_id" integer NOT NULL,
    "resource_id" integer NOT NULL,
    UNIQUE ("businessrule_id", "resource_id")
);

-- Rows of a new database.

INSERT INTO "vms_manufacture" ("id", "name") VALUES
    (1, 'ArecontVision'), (2, 'Axis'), (3, 'ACTI'), (4, 'VIRTUAL_CAMERA'), (5, 'Stardot'), (6, 'VMAX'),
    (7, 'Dlink'), (8, 'VandrelDroid'), (9, 'IqEye'), (10, 'ISD'), (11, 'Vandrel'), (12, 'OnvifDevice'),
    (13, 'THIRD_PARTY');

INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id") VALUES
    (1, 'User', NULL, NULL), (2, 'Server', NULL, NULL), (3, 'Layout', NULL, NULL), (4, 'Storage', NULL, NULL),
    (5, 'Local', NULL, NULL), (6, 'Camera', NULL, NULL);

-- The built-in administrator. Its password is not set here: the start-up gives a new
-- database the administrator password of the deployment.
INSERT INTO "vms_resource" ("id", "guid", "parent_id", "name", "url", "xtype_id", "status", "disabled")
    VALUES (1, '99cbc715-539b-4bfe-856f-799b45b69b1e', NULL, 'admin', NULL, 1, 0, 0);
INSERT INTO "auth_user" ("id", "username", "first_name", "last_name", "email", "password", "is_staff", "is_active",
        "is_superuser", "last_login", "date_joined")
    VALUES (1, 'admin', '', '', '', '', 1, 1, 1, '2013-01-01 00:00:00', '2013-01-01 00:00:00');
INSERT INTO "vms_userprofile" ("user_id", "digest", "resource_ptr_id", "rights") VALUES (1, '', 1, 255);

-- Default event rules, in the action codes of this generation (the migration renumbers
-- them): mail to the administrator (5) and a notification (7) for every failure event,
-- and the system's own diagnostics records (6).
INSERT INTO "vms_businessrule" ("id", "event_type", "event_condition", "event_state", "action_type", "action_params",
        "aggregation_period", "system", "disabled", "comments", "schedule") VALUES
    (1, 3, '{}', 0, 5, '{}', 21600, 0, 0, NULL, NULL),
    (2, 4, '{}', 0, 5, '{}', 21600, 0, 0, NULL, NULL),
    (3, 5, '{}', 0, 5, '{}', 21600, 0, 0, NULL, NULL),
    (4, 6, '{}', 0, 5, '{}', 21600, 0, 0, NULL, NULL),
    (5, 7, '{}', 0, 5, '{}', 21600, 0, 0, NULL, NULL),
    (6, 8, '{}', 0, 5, '{}', 21600, 0, 0, NULL, NULL),
    (7, 3, '{}', 0, 7, '{"userGroup":0}', 30, 0, 0, NULL, NULL),
    (8, 4, '{}', 0, 7, '{"userGroup":0}', 30, 0, 0, NULL, NULL),
    (9, 5, '{}', 0, 7, '{"userGroup":0}', 30, 0, 0, NULL, NULL),
    (10, 6, '{}', 0, 7, '{"userGroup":0}', 30, 0, 0, NULL, NULL),
    (11, 7, '{}', 0, 7, '{"userGroup":0}', 30, 0, 0, NULL, NULL),
    (12, 8, '{}', 0, 7, '{"userGroup":0}', 30, 0, 0, NULL, NULL),
    (13, 3, '{}', 0, 6, '{}', 0, 1, 0, NULL, NULL),
    (14, 4, '{}', 0, 6, '{}', 0, 1, 0, NULL, NULL),
    (15, 5, '{}', 0, 6, '{}', 0, 1, 0, NULL, NULL),
    (16, 6, '{}', 0, 6, '{}', 0, 1, 0, NULL, NULL),
    (17, 7, '{}', 0, 6, '{}', 0, 1, 0, NULL, NULL),
    (18, 8, '{}', 0, 6, '{}', 0, 1, 0, NULL, NULL),
    (19, 9, '{}', 0, 6, '{}', 0, 1, 0, NULL, NULL);
INSERT INTO "vms_businessrule_action_resources" ("businessrule_id", "resource_id") VALUES
    (1, 1), (2, 1), (3, 1), (4, 1), (5, 1), (6, 1);

INSERT INTO "auth_permission" ("id", "name", "content_type_id", "codename") VALUES
    (1, 'Can add permission', 1, 'add_permission'),
    (2, 'Can change permission', 1, 'change_permission'),
    (3, 'Can delete permission', 1, 'delete_permission'),
    (4, 'Can add group', 2, 'add_group'),
    (5, 'Can change group', 2, 'change_group'),
    (6, 'Can delete group', 2, 'delete_group'),
    (7, 'Can add user', 3, 'add_user'),
    (8, 'Can change user', 3, 'change_user'),
    (9, 'Can delete user', 3, 'delete_user'),
    (10, 'Can add content type', 4, 'add_contenttype'),
    (11, 'Can change content type', 4, 'change_contenttype'),
    (12, 'Can delete content type', 4, 'delete_contenttype'),
    (13, 'Can add session', 5, 'add_session'),
    (14, 'Can change session', 5, 'change_session'),
    (15, 'Can delete session', 5, 'delete_session'),
    (16, 'Can add site', 6, 'add_site'),
    (17, 'Can change site', 6, 'change_site'),
    (18, 'Can delete site', 6, 'delete_site'),
    (19, 'Can add log entry', 7, 'add_logentry'),
    (20, 'Can change log entry', 7, 'change_logentry'),
    (21, 'Can delete log entry', 7, 'delete_logentry'),
    (22, 'Can add nonce', 8, 'add_nonce'),
    (23, 'Can change nonce', 8, 'change_nonce'),
    (24, 'Can delete nonce', 8, 'delete_nonce'),
    (25, 'Can add consumer', 9, 'add_consumer'),
    (26, 'Can change consumer', 9, 'change_consumer'),
    (27, 'Can delete consumer', 9, 'delete_consumer'),
    (28, 'Can add token', 10, 'add_token'),
    (29, 'Can change token', 10, 'change_token'),
    (30, 'Can delete token', 10, 'delete_token'),
    (31, 'Can add migration history', 11, 'add_migrationhistory'),
    (32, 'Can change migration history', 11, 'change_migrationhistory'),
    (33, 'Can delete migration history', 11, 'delete_migrationhistory'),
    (34, 'Can add manufacture', 12, 'add_manufacture'),
    (35, 'Can change manufacture', 12, 'change_manufacture'),
    (36, 'Can delete manufacture', 12, 'delete_manufacture'),
    (37, 'Can add resource type', 13, 'add_resourcetype'),
    (38, 'Can change resource type', 13, 'change_resourcetype'),
    (39, 'Can delete resource type', 13, 'delete_resourcetype'),
    (40, 'Can add property type', 14, 'add_propertytype'),
    (41, 'Can change property type', 14, 'change_propertytype'),
    (42, 'Can delete property type', 14, 'delete_propertytype'),
    (43, 'Can add resource', 15, 'add_resource'),
    (44, 'Can change resource', 15, 'change_resource'),
    (45, 'Can delete resource', 15, 'delete_resource'),
    (46, 'Can add property', 16, 'add_property'),
    (47, 'Can change property', 16, 'change_property'),
    (48, 'Can delete property', 16, 'delete_property'),
    (49, 'Can add kv pair', 17, 'add_kvpair'),
    (50, 'Can change kv pair', 17, 'change_kvpair'),
    (51, 'Can delete kv pair', 17, 'delete_kvpair'),
    (52, 'Can add setting', 18, 'add_setting'),
    (53, 'Can change setting', 18, 'change_setting'),
    (54, 'Can delete setting', 18, 'delete_setting'),
    (55, 'Can add user profile', 19, 'add_userprofile'),
    (56, 'Can change user profile', 19, 'change_userprofile'),
    (57, 'Can delete user profile', 19, 'delete_userprofile'),
    (58, 'Can add local resource', 20, 'add_localresource'),
    (59, 'Can change local resource', 20, 'change_localresource'),
    (60, 'Can delete local resource', 20, 'delete_localresource'),
    (61, 'Can add camera', 21, 'add_camera'),
    (62, 'Can change camera', 21, 'change_camera'),
    (63, 'Can delete camera', 21, 'delete_camera'),
    (64, 'Can add schedule task', 22, 'add_scheduletask'),
    (65, 'Can change schedule task', 22, 'change_scheduletask'),
    (66, 'Can delete schedule task', 22, 'delete_scheduletask'),
    (67, 'Can add server', 23, 'add_server'),
    (68, 'Can change server', 23, 'change_server'),
    (69, 'Can delete server', 23, 'delete_server'),
    (70, 'Can add storage', 24, 'add_storage'),
    (71, 'Can change storage', 24, 'change_storage'),
    (72, 'Can delete storage', 24, 'delete_storage'),
    (73, 'Can add layout', 25, 'add_layout'),
    (74, 'Can change layout', 25, 'change_layout'),
    (75, 'Can delete layout', 25, 'delete_layout'),
    (76, 'Can add layout item', 26, 'add_layoutitem'),
    (77, 'Can change layout item', 26, 'change_layoutitem'),
    (78, 'Can delete layout item', 26, 'delete_layoutitem'),
    (79, 'Can add camera server item', 27, 'add_cameraserveritem'),
    (80, 'Can change camera server item', 27, 'change_cameraserveritem'),
    (81, 'Can delete camera server item', 27, 'delete_cameraserveritem'),
    (82, 'Can add business rule', 28, 'add_businessrule'),
    (83, 'Can change business rule', 28, 'change_businessrule'),
    (84, 'Can delete business rule', 28, 'delete_businessrule'),
    (85, 'Can add business rule resource', 29, 'add_businessruleresource'),
    (86, 'Can change business rule resource', 29, 'change_businessruleresource'),
    (87, 'Can delete business rule resource', 29, 'delete_businessruleresource');
