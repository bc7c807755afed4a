-- Migration of a database that existed before (never run for a new one): settings
-- become parameters of the administrator, users get one id for account, profile and
-- resource, history times become milliseconds, properties become parameters.

-- The administrator has the same id in every system.
UPDATE "vms_resource" SET "guid" = '99cbc715-539b-4bfe-856f-799b45b69b1e'
    WHERE "id" = (SELECT p."resource_ptr_id" FROM "vms_userprofile" p JOIN "auth_user" u ON u."id" = p."user_id"
        WHERE u."username" = 'admin');

-- Settings under their current names.
UPDATE "vms_setting" SET "name" = 'smtpHost' WHERE "name" = 'EMAIL_HOST';
UPDATE "vms_setting" SET "name" = 'smtpPort' WHERE "name" = 'EMAIL_PORT';
UPDATE "vms_setting" SET "name" = 'smtpUser' WHERE "name" = 'EMAIL_HOST_USER';
UPDATE "vms_setting" SET "name" = 'smptPassword' WHERE "name" = 'EMAIL_HOST_PASSWORD';
UPDATE "vms_setting" SET "name" = 'smtpSimple' WHERE "name" = 'EMAIL_SIMPLE';
UPDATE "vms_setting" SET "name" = 'smtpTimeout' WHERE "name" = 'EMAIL_TIMEOUT';
UPDATE "vms_setting" SET "name" = 'emailFrom' WHERE "name" = 'EMAIL_FROM';
UPDATE "vms_setting" SET "name" = 'emailSignature' WHERE "name" = 'EMAIL_SIGNATURE';
INSERT INTO "vms_setting" ("name", "value") VALUES ('smtpConnectionType',
    CASE
        WHEN EXISTS (SELECT 1 FROM "vms_setting" WHERE "name" = 'EMAIL_USE_TLS' AND "value" = 'true') THEN '2'
        WHEN EXISTS (SELECT 1 FROM "vms_setting" WHERE "name" = 'EMAIL_USE_SSL' AND "value" = 'true') THEN '1'
        ELSE '0'
    END);
DELETE FROM "vms_setting" WHERE "name" IN ('EMAIL_USE_TLS', 'EMAIL_USE_SSL');

-- Every setting is a parameter of the administrator.
INSERT INTO "vms_kvpair" ("resource_id", "name", "value")
    SELECT r."id", s."name", s."value" FROM "vms_setting" s, "vms_resource" r
    WHERE r."guid" = '99cbc715-539b-4bfe-856f-799b45b69b1e';

-- Accounts take the id of their resource row.
CREATE TABLE "auth_user_new" (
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
INSERT INTO "auth_user_new" ("id", "username", "first_name", "last_name", "email", "password", "is_staff", "is_active",
        "is_superuser", "last_login", "date_joined")
    SELECT p."resource_ptr_id", u."username", u."first_name", u."last_name", u."email", u."password", u."is_staff",
        u."is_active", u."is_superuser", u."last_login", u."date_joined"
    FROM "auth_user" u JOIN "vms_userprofile" p ON p."user_id" = u."id";
DROP TABLE "auth_user";
ALTER TABLE "auth_user_new" RENAME TO "auth_user";

CREATE TABLE "vms_userprofile_new" (
    "user_id" integer NOT NULL UNIQUE,
    "digest" varchar(128) NULL,
    "resource_ptr_id" integer PRIMARY KEY AUTOINCREMENT,
    "rights" integer unsigned NOT NULL DEFAULT 0
);
INSERT INTO "vms_userprofile_new" ("user_id", "digest", "resource_ptr_id", "rights")
    SELECT "resource_ptr_id", "digest", "resource_ptr_id", "rights" FROM "vms_userprofile";
DROP TABLE "vms_userprofile";
ALTER TABLE "vms_userprofile_new" RENAME TO "vms_userprofile";

-- History times in milliseconds.
UPDATE "vms_cameraserveritem" SET "timestamp" = "timestamp" * 1000;

-- The newest value of each property, as a parameter named after its property type.
DELETE FROM "vms_property" WHERE "id" NOT IN
    (SELECT max("id") FROM "vms_property" GROUP BY "resource_id", "property_type_id");
INSERT OR REPLACE INTO "vms_kvpair" ("resource_id", "name", "value")
    SELECT p."resource_id", pt."name", p."value"
    FROM "vms_property" p JOIN "vms_propertytype" pt ON pt."id" = p."property_type_id";
