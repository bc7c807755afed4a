UPDATE "vms_resource" SET "url" = replace("url", '\', '/')
    WHERE "id" IN (SELECT "resource_ptr_id" FROM "vms_storage") AND "url" LIKE 'smb:%';
