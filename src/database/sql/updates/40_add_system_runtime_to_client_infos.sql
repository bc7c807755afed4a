ALTER TABLE "vms_client_infos" ADD "systemRuntime" text;
