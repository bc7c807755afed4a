ALTER TABLE "vms_storage" ADD "storage_type" varchar(30);
