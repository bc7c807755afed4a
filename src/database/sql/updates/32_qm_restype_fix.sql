-- Cameras of vendor Quillmark get the resource type of their own.
UPDATE "vms_resource" SET "xtype_guid" = (SELECT "guid" FROM "vms_resourcetype" WHERE "name" = 'Quillmark')
    WHERE "id" IN (SELECT "resource_ptr_id" FROM "vms_camera" WHERE "vendor" = 'Quillmark')
        AND EXISTS (SELECT 1 FROM "vms_resourcetype" WHERE "name" = 'Quillmark');
