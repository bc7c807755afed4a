-- Failover priority of a camera: 2 (medium) unless a user sets another.
ALTER TABLE "vms_camera_user_attributes" ADD "failover_priority" integer NOT NULL DEFAULT 2;
