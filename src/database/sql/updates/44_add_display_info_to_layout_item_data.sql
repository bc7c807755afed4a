ALTER TABLE "vms_layoutitem" ADD "display_info" bool NOT NULL DEFAULT 0;
