-- Further default rules are added by the code after this update.
;
