// Module creation. The module type (one per process) owns the module definition, the table of
// module functions and one holder per Python type of the binding; a module object fills one
// Python module with the exceptions, the dbtype objects, connection_pool and the constants.
// The generic classes hold the behaviour; the product classes only choose classes and names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MemData.h"
#include "python/Python_Classes.h"
#include "python/Python_ModuleInfo.h"
#include "python/Python_Types.h"

namespace travo {

class TPythonErrorType;
class TPythonConnectionType;
class TPythonCursorType;
class TPythonDescriptionType;
class TPythonBinaryType;
class TPythonDbTypesType;
class TPythonConnectionPoolType;
class TPythonConnectionPoolingType;
class TPythonDateTime_CAPI;
class TPythonArray_CAPI;
class TPythonModule;
class TConverterManager;

enum TPythonParamStyle : uint8_t { psNamed = 0, psQMark = 1 };
inline constexpr const char* PythonParamStyleNames[] = {"named", "qmark"};

class TPythonModuleType : public TPythonCustomType {
 public:
  TPythonModuleType();
  ~TPythonModuleType() override;

  // Second phase of construction: module information, the type holders and the module
  // definition, through the class choices of the most derived module type.
  void Init();
  virtual void InitModuleDef();
  // Readies every type, the error classes first; raises the message of the first that fails.
  // Types readied by an earlier, failed attempt are kept as they are.
  virtual void InitTypes();
  bool TypesReady() const { return FTypesReady; }

  // The class choices.
  virtual std::unique_ptr<TPythonModuleInfo> CreateModuleInfo() const;
  virtual std::unique_ptr<TPythonModule> CreateModuleObject();
  virtual std::unique_ptr<TPythonConnectionType> CreateConnectionType();
  virtual std::unique_ptr<TPythonCursorType> CreateCursorType();
  // The converter registry of the provider whose connections the module opens: the binding's
  // time converters are registered with it. nullptr while the module has no provider.
  virtual TConverterManager* GetProviderConverterManager() const;

  const TPythonModuleInfo& ModuleInfo() const { return *FModuleInfo; }
  PyModuleDef* ModuleDef() { return &FModuleDef; }
  TPythonErrorType& ErrorType() const { return *FErrorType; }
  TPythonConnectionType& ConnectionType() const { return *FConnectionType; }
  TPythonCursorType& CursorType() const { return *FCursorType; }
  TPythonDescriptionType& DescriptionType() const { return *FDescriptionType; }
  TPythonBinaryType& BinaryType() const { return *FBinaryType; }
  TPythonDbTypesType& DbTypesType() const { return *FDbTypesType; }
  TPythonConnectionPoolType& PoolType() const { return *FPoolType; }
  TPythonConnectionPoolingType& PoolingType() const { return *FPoolingType; }

 private:
  std::unique_ptr<TPythonModuleInfo> FModuleInfo;
  std::string FModuleName, FModuleDoc;
  PyModuleDef FModuleDef{};
  std::unique_ptr<TPythonErrorType> FErrorType;
  std::unique_ptr<TPythonConnectionType> FConnectionType;
  std::unique_ptr<TPythonCursorType> FCursorType;
  std::unique_ptr<TPythonDescriptionType> FDescriptionType;
  std::unique_ptr<TPythonBinaryType> FBinaryType;
  std::unique_ptr<TPythonDbTypesType> FDbTypesType;
  std::unique_ptr<TPythonConnectionPoolType> FPoolType;
  std::unique_ptr<TPythonConnectionPoolingType> FPoolingType;
  bool FTypesReady = false;
};

class TPythonTravoModuleType : public TPythonModuleType {
 public:
  std::unique_ptr<TPythonModuleInfo> CreateModuleInfo() const override;
  std::unique_ptr<TPythonModule> CreateModuleObject() override;
  std::unique_ptr<TPythonConnectionType> CreateConnectionType() override;
  std::unique_ptr<TPythonCursorType> CreateCursorType() override;
  TConverterManager* GetProviderConverterManager() const override;
};

class TPythonModule : public TPythonInformativeObject {
 public:
  explicit TPythonModule(TPythonModuleType& moduleType);
  ~TPythonModule() override;

  // Second phase: creates the Python module and imports datetime and array.
  void Create();

  // The database type codes of a dbtype category (0 STRING, 1 BINARY, 2 NUMBER, 3 DATETIME,
  // 4 ROWID); none in the generic module.
  virtual std::vector<uint16_t> GetDbTypeCodes(int category) const;
  virtual void AddDbTypes();
  virtual void AddExceptions();
  virtual void AddConnectionPool();
  virtual void CreateModule();
  virtual TPythonParamStyle GetParamStyle() const;
  // The data kind of Python datetime.time values.
  virtual TDataKind GetTimeDataType() const;
  // The Python kind a value of a data kind is delivered as (ptUnknown: as None).
  virtual TPythonType DataTypeToPythonType(TDataKind kind, TDataKind subKind) const;
  // The data kind a parameter of a Python kind (and the largest value size) is bound as; 0 none.
  virtual TDataKind PythonTypeToDataType(TPythonType kind, int64_t size) const;

  TPythonModuleType& ModuleType() const { return FModuleType; }
  TPythonDateTime_CAPI* DateTimeAccess() const { return FDateTime.get(); }
  TPythonArray_CAPI* ArrayAccess() const { return FArray.get(); }
  PyObject* ConnectionPool() const { return FConnectionPool.Get(); }

 private:
  TPythonModuleType& FModuleType;
  PyRef FConnectionPool;
  std::unique_ptr<TPythonDateTime_CAPI> FDateTime;
  std::unique_ptr<TPythonArray_CAPI> FArray;
};

class TPythonTravoModule : public TPythonModule {
 public:
  using TPythonModule::TPythonModule;
  std::vector<uint16_t> GetDbTypeCodes(int category) const override;
  TDataKind GetTimeDataType() const override;
  TPythonType DataTypeToPythonType(TDataKind kind, TDataKind subKind) const override;
};

// The module factory: the new Python module, or nullptr with ImportError set.
using TPythonModuleTypeFactory = std::unique_ptr<TPythonModuleType> (*)();
PyObject* CreatePythonModule(TPythonModuleTypeFactory factory);

// Process-wide state: the module type once created, the module object of the last import.
TPythonModuleType* CurrentModuleType();
TPythonModule* CurrentModule();
// The binary type object (nullptr before the module type exists).
PyTypeObject* BinaryTypeObject();

}  // namespace travo
