-- A camera's physical id is its device id where the camera reported one.
UPDATE "vms_camera" SET "physical_id" = (
        SELECT kv."value" FROM "vms_kvpair" kv JOIN "vms_resource" r ON r."guid" = kv."resource_guid"
        WHERE r."id" = "vms_camera"."resource_ptr_id" AND kv."name" = 'DeviceID')
    WHERE EXISTS (
        SELECT 1 FROM "vms_kvpair" kv JOIN "vms_resource" r ON r."guid" = kv."resource_guid"
        WHERE r."id" = "vms_camera"."resource_ptr_id" AND kv."name" = 'DeviceID');
