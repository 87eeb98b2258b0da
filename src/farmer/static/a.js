// The dashboard's page script.
