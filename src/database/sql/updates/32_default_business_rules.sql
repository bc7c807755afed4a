-- The system's own rules are replaced by the current default rules (added by the code).
DELETE FROM "vms_businessrule_action_resources"
    WHERE "businessrule_guid" IN (SELECT "guid" FROM "vms_businessrule" WHERE "system" = 1);
DELETE FROM "vms_businessrule_event_resources"
    WHERE "businessrule_guid" IN (SELECT "guid" FROM "vms_businessrule" WHERE "system" = 1);
DELETE FROM "vms_businessrule" WHERE "system" = 1;
