-- The camera group name is also a user attribute.
ALTER TABLE "vms_camera_user_attributes" ADD "group_name" varchar(200) NOT NULL DEFAULT '';
UPDATE "vms_camera_user_attributes" SET "group_name" = coalesce((
    SELECT c."group_name" FROM "vms_camera" c JOIN "vms_resource" r ON r."id" = c."resource_ptr_id"
    WHERE r."guid" = "vms_camera_user_attributes"."camera_guid"), '');
