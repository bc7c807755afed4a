ALTER TABLE "vms_client_infos" ADD "full_version" text;
