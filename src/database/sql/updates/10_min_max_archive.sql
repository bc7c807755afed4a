-- How many days of archive a camera keeps at least and at most.
ALTER TABLE "vms_camera" ADD "min_archive_days" number;
ALTER TABLE "vms_camera" ADD "max_archive_days" number;
