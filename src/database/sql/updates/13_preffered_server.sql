-- The server a camera prefers; at first the camera's own id (no preference).
ALTER TABLE "vms_camera" ADD "prefered_server_id" BLOB(16);
UPDATE "vms_camera" SET "prefered_server_id" =
    (SELECT r."guid" FROM "vms_resource" r WHERE r."id" = "vms_camera"."resource_ptr_id");
