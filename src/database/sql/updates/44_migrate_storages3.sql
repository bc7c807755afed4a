UPDATE "vms_resource" SET "url" = replace("url", '%5C', '/')
    WHERE "id" IN (SELECT "resource_ptr_id" FROM "vms_storage");
