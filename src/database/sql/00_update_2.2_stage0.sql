-- Migration to the current generation, stage 0: the web-framework tables that no
-- current server reads.
DROP TABLE IF EXISTS "piston_nonce";
DROP TABLE IF EXISTS "piston_token";
DROP TABLE IF EXISTS "piston_consumer";
DROP TABLE IF EXISTS "django_site";
DROP TABLE IF EXISTS "django_session";
DROP TABLE IF EXISTS "django_admin_log";
DROP TABLE IF EXISTS "django_content_type";
DROP TABLE IF EXISTS "auth_user_user_permissions";
DROP TABLE IF EXISTS "auth_user_groups";
DROP TABLE IF EXISTS "auth_group";
DROP TABLE IF EXISTS "auth_group_permissions";
DROP TABLE IF EXISTS "vms_localresource";
